/*
 * Feeds program lines one at a time through a surface transform built from a few height points,
 * then compares the exact text that comes out and the warnings returned at the end. The transform
 * carries state from line to line (position, units, distance mode, motion), so the order of the
 * feeds matters and each test builds its own. On the sloped points the height is a tenth of X, so
 * a corrected Z is the programmed Z plus X times 0.1.
 */
#include "tessaline/job/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tessaline::job {
namespace {

// A 3 x 3 grid, 5 mm apart in X and 4 mm in Y, sloping 0.1 mm per mm in X.
std::vector<std::array<double, 3>> sloped_points(bool hole = false) {
    std::vector<std::array<double, 3>> points;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            // Leaves out the corner at (10, 8), so the cell from (5, 4) to (10, 8) has heights at
            // only three of its corners.
            if (hole && i == 2 && j == 2) continue;
            points.push_back({i * 5.0, j * 4.0, i * 0.5});
        }
    }
    return points;
}

// Keeps a transform together with its line counter and its warnings. The warnings stay empty until
// kinds() has run, so a test must call that before it looks at them.
struct Correction {
    explicit Correction(std::vector<std::array<double, 3>> points, double tolerance = 0.002)
        : transform(*build_interpolation(points), tolerance) {}

    std::vector<std::string> feed(const std::string& text, LineOrigin origin) {
        std::vector<ChainLine> out;
        transform.apply(ChainLine{text, origin}, out);
        std::vector<std::string> texts;
        for (const ChainLine& line : out) texts.push_back(line.text);
        return texts;
    }
    // Numbers lines from 1 in the order fed, which is where the line numbers in the expected
    // messages come from. The overload that takes an origin does not advance the counter.
    std::vector<std::string> feed(const std::string& text) { return feed(text, LineOrigin{LineKind::Piece, 1, ++line}); }
    std::string one(const std::string& text) {
        const auto texts = feed(text);
        // A wrong count is reported without ending the test, so the next line must cope with an
        // empty result.
        EXPECT_EQ(texts.size(), 1u) << text;
        return texts.empty() ? std::string() : texts.front();
    }
    std::vector<std::string> kinds() {
        warnings = transform.finish();
        std::vector<std::string> out;
        for (const auto& w : warnings) out.push_back(w.kind);
        return out;
    }

    SurfaceTransform transform;
    std::uint64_t line = 0;
    std::vector<Warning> warnings;
};

TEST(SurfaceTransform, CorrectsKnownMovesAndCutsThemAtHalfTheSpacing) {
    Correction c(sloped_points());
    EXPECT_EQ(c.one("G21 G90"), "G21 G90");
    EXPECT_EQ(c.one("G0 Z5"), "G0 Z5");  // X and Y unknown, counted nowhere
    EXPECT_EQ(c.one("G0 X0 Y0"), "G0 X0 Y0");  // first corrected: not cut, its start was unknown
    // Z falls 6 mm, from 5 to -1, which makes three steps of 2 mm. The first is the source line
    // edited and keeps its F; the later ones name all three axes.
    EXPECT_EQ(c.feed("G1 Z-1 F100"), (std::vector<std::string>{"G1 Z3 F100", "G1 X0 Y0 Z1", "G1 X0 Y0 Z-1"}));
    // The programmed Z stays at -1 while the height grows from 0 to 1: at X2 it is 0.2, hence
    // Z-0.8.
    const auto cut = c.feed("G1 X10");
    // 10 mm at most 2 mm apart (min(5, 4) / 2).
    EXPECT_EQ(cut, (std::vector<std::string>{"G1 X2 Z-0.8", "G1 X4 Y0 Z-0.6", "G1 X6 Y0 Z-0.4",
                                             "G1 X8 Y0 Z-0.2", "G1 X10 Y0 Z0"}));
    EXPECT_EQ(c.one("G0 Z1"), "G0 Z2");  // the height at (10, 0) is 1
    EXPECT_TRUE(c.kinds().empty());
}

TEST(SurfaceTransform, MovesOutsideTheMapTakeTheEdge) {
    Correction c(sloped_points());
    c.one("G0 X10 Y0 Z0");
    EXPECT_EQ(c.feed("G0 X11 Y0", {LineKind::Piece, 2, 2}),
              (std::vector<std::string>{"G0 X11 Y0"}));  // Z stays at the edge's height
    EXPECT_EQ(c.kinds(), std::vector<std::string>{"outsideMap"});
    const Warning& w = c.warnings[0];
    EXPECT_EQ(w.message, "1 lines go outside the map, up to 1 mm, from line 2: they take the height of its edge.");
    EXPECT_EQ(w.extra.at("pieces"), json::Value(json::Array{json::Value(2)}));
    EXPECT_EQ(w.extra.at("distance"), json::Value(1.0));
    EXPECT_EQ(w.operation, "surfaceMap");
}

TEST(SurfaceTransform, MapWithAHoleStillCorrects) {
    Correction c(sloped_points(true));
    c.one("G0 X0 Y0 Z0");
    const auto lines = c.feed("G1 X9 Y7");
    ASSERT_FALSE(lines.empty());
    // The end lies in the cell without its corner: still a height.
    EXPECT_NE(lines.back().find('Z'), std::string::npos) << lines.back();
}

TEST(SurfaceTransform, UncorrectedMovesAreCounted) {
    Correction c(sloped_points());
    c.one("G0 X0 Y0");    // before any Z
    c.one("G1 X5 Y5");    // before any Z
    c.one("G0 Z1");
    c.one("G53 G0 Z-2");  // machine coordinates make Z unknown
    c.one("G0 X1 Y1");    // not corrected after G53
    c.one("G0 Z5");
    c.one("G43.1 Z0.5");  // tool length offset
    c.one("G0 X2 Y2");
    c.one("G91 G0 X1");   // relative
    c.one("G90");
    c.one("G0 Z5");
    c.one("G28");         // home return: every axis unknown, not counted
    c.one("G0 X3 Y3");
    c.feed("G0 X4 Y4", {LineKind::Link, 1, 0});
    EXPECT_EQ(c.kinds(), (std::vector<std::string>{"relativeNotCorrected", "notCorrectedAfterMachineCoordinates",
                                                   "notCorrectedBeforeFirstZ", "notCorrectedAfterToolOffset"}));
    EXPECT_EQ(c.warnings[0].message, "1 lines in relative distances (G91) are not corrected, from line 9.");
    EXPECT_EQ(c.warnings[1].message,
              "1 moves after a line in machine coordinates (G53) are not corrected until the program gives a Z again, "
              "from line 5.");
    EXPECT_EQ(c.warnings[2].message, "2 moves before the program gives a Z are not corrected, from line 1.");
    EXPECT_EQ(c.warnings[3].message,
              "1 moves after a tool length offset change (G43.1, G49) are not corrected until the program gives a Z "
              "again, from line 8.");
    EXPECT_EQ(c.warnings[2].extra.at("count"), json::Value(2));
}

TEST(SurfaceTransform, ArcsBecomeCorrectedSegments) {
    Correction c(sloped_points());
    c.one("G0 X2.5 Y4 Z0");
    // A half circle of radius 2.5 around (5, 4), about 7.85 mm long. Steps of 2 mm would need only
    // four pieces, so asking for more than five also demands a finer cut than the map spacing
    // gives.
    const auto arc = c.feed("G2 X7.5 Y4 I2.5 J0 F100");
    ASSERT_GT(arc.size(), 5u);
    for (const std::string& text : arc) {
        EXPECT_TRUE(text.starts_with("G1 ")) << text;
        EXPECT_EQ(text.find_first_of("IJKRP"), std::string::npos) << text;
    }
    EXPECT_EQ(arc.back(), "G1 X7.5 Y4 Z0.75");
    // Still G2 in the program: a later arc move that passes gets G2 back.
    EXPECT_EQ(c.one("G91"), "G91");
    // The last motion written was G1, so without the restored G2 this line would no longer be an
    // arc.
    EXPECT_EQ(c.one("X-5 I-2.5 J0"), "G2 X-5 I-2.5 J0");
    EXPECT_EQ(c.kinds(), (std::vector<std::string>{"arcsSplit", "relativeNotCorrected"}));
    EXPECT_EQ(c.warnings[0].message, "1 arcs are cut into straight segments to follow the surface, from line 2.");
    EXPECT_EQ(c.warnings[0].extra.at("planes"), json::Value(json::Array{json::Value("G17")}));
}

TEST(SurfaceTransform, InchesDivideTheCorrection) {
    Correction c(sloped_points());
    c.one("G20 G90");
    c.one("G0 X0 Y0 Z0");
    const auto lines = c.feed("G1 X0.3937 Y0");  // 10 mm, cut at 2 mm = 0.0787 in
    ASSERT_EQ(lines.size(), 5u);
    // The height at 9.99998 mm is just under 1 mm; divided by 25.4 it is 0.03937, written with
    // four decimals.
    EXPECT_EQ(lines.back(), "G1 X0.3937 Y0 Z0.0394");  // 1 mm of height
}

TEST(SurfaceTransform, MapWithoutGridCutsAtTwoAndAHalf) {
    // All heights are 0, so only the number of lines shows the cut: 5 mm in steps of 2.5 mm gives
    // two.
    Correction c({{0, 0, 0}, {0.0004, 5, 0}, {-0.0004, 9, 0}});
    c.one("G0 X0 Y0 Z0");
    EXPECT_EQ(c.feed("G1 X5").size(), 2u);
}

}  // namespace
}  // namespace tessaline::job
