/*
 * Sends G-code lines one at a time through a RotateTransform and compares the text that comes out.
 * The transform carries state from line to line, such as position, units, distance mode, plane and
 * motion, so each expectation depends on the lines fed before it, and a test must feed them in
 * program order. Most lines give one line back; arcs outside the XY plane give many. Calling
 * finish at the end returns warnings gathered on the way.
 */
#include "tessaline/job/rotate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::job {
namespace {

// Feeds lines of piece 1 (numbered from 1) and gives the texts that come out.
struct Rotation {
    Rotation(double degrees, Xy pivot = {0, 0}) : transform(degrees, pivot) {}

    std::vector<std::string> feed(const std::string& text, LineOrigin origin) {
        std::vector<ChainLine> out;
        transform.apply(ChainLine{text, origin}, out);
        std::vector<std::string> texts;
        for (const ChainLine& line : out) {
            // Each line that comes out carries the origin of the line that went in, also when an
            // arc becomes many segments.
            EXPECT_EQ(line.origin, origin);
            texts.push_back(line.text);
        }
        return texts;
    }
    // The counter rises before use, so the first line is number 1, and the line numbers in the
    // warnings follow from it. The overload with an explicit origin leaves the counter alone.
    std::vector<std::string> feed(const std::string& text) { return feed(text, LineOrigin{LineKind::Piece, 1, ++line}); }
    std::string one(const std::string& text) {
        const auto texts = feed(text);
        EXPECT_EQ(texts.size(), 1u) << text;
        return texts.empty() ? std::string() : texts.front();
    }

    RotateTransform transform;
    std::uint64_t line = 0;
};

// With no turn the text passes untouched, down to the trailing zeros of X10.000 and the comment,
// instead of being written anew.
TEST(RotateTransform, ZeroAngleKeepsTheText) {
    Rotation r(0);
    for (const char* text : {"G21 G90", "G0 X0 Y0", "G1 X10.000 Y5 (cut)", "G1 Y7", "G1 Z-1", "G2 X20 Y5 I5 J0"}) {
        EXPECT_EQ(r.one(text), text);
    }
    EXPECT_TRUE(r.transform.finish().empty());
}

TEST(RotateTransform, TurnsEndPointsAbsoluteAndRelative) {
    Rotation r(10);
    // The point 0, 10 turned by 10 degrees is -10 sin 10 = -1.736 and 10 cos 10 = 9.848, so an X
    // is added that the line did not have.
    EXPECT_EQ(r.one("G1 Y10"), "G1 X-1.736 Y9.848");
    EXPECT_EQ(r.one("G1 Y10"), "G1 Y9.848");  // the turned X did not move
    EXPECT_EQ(r.one("G91"), "G91");
    EXPECT_EQ(r.one("G1 X10"), "G1 X9.848 Y1.736");
    // An axis named in the line is written even if it does not move; the other one is added only
    // when it does.
    EXPECT_EQ(r.one("G1 X0"), "G1 X0");

    // The pivot stays in millimetres after G20. X1 Y0.5 is 25.4, 12.7 mm, or 15.4, 2.7 from the
    // pivot; a quarter turn gives -2.7, 15.4, hence 7.3, 25.4 mm, which is 0.2874, 1 inch.
    Rotation pivot(90, {10, 10});
    EXPECT_EQ(pivot.one("G0 X20 Y10"), "G0 X10 Y20");
    EXPECT_EQ(pivot.one("G20"), "G20");
    EXPECT_EQ(pivot.one("G0 X1 Y0.5"), "G0 X0.2874 Y1");  // 4 decimals in inches
    EXPECT_EQ(pivot.one("G0 X1 Y0.51"), "G0 X0.2774 Y1");
}

TEST(RotateTransform, TurnsXyArcs) {
    Rotation r(10);
    EXPECT_EQ(r.one("G2 X10 Y0 I5 J0 K3"), "G2 X9.848 Y1.736 I4.924 J0.868 K3");
    // A full circle without axes passes: its centre is not turned.
    EXPECT_EQ(r.one("G2 I5 J0"), "G2 I5 J0");

    // The turned and rounded chord needs a larger radius: R is rounded up.
    Rotation radius(20);
    EXPECT_EQ(radius.one("G0 X0 Y0"), "G0 X0 Y0");
    // The rounded end 9.397, 3.42 lies slightly more than 10 from the start, so half the chord
    // exceeds 5 and no arc of radius 5 would reach. The minus sign is kept.
    EXPECT_EQ(radius.one("G2 X10 Y0 R-5"), "G2 X9.397 Y3.42 R-5.001");
    EXPECT_EQ(radius.one("G20 G91"), "G20 G91");
    EXPECT_EQ(radius.one("G3 X0.3937 R0.19685"), "G3 X0.37 Y0.1347 R0.1969");
    Rotation fits(30);
    // Here the end rounds inwards, to 8.66, 5, and the chord is just under 10, so R stays at 5.
    EXPECT_EQ(fits.one("G2 X10 Y0 R5"), "G2 X8.66 Y5 R5");
}

TEST(RotateTransform, CutsArcsOutsideTheXyPlane) {
    Rotation r(10);
    EXPECT_EQ(r.one("G0 X0 Y0 Z0"), "G0 X0 Y0 Z0");
    EXPECT_EQ(r.one("G18"), "G18");
    const auto cut = r.feed("G2 X10 Z0 I5 K0 F100 (half)");
    // Only a lower bound, so the number of segments may change with the tolerance.
    ASSERT_GT(cut.size(), 10u);
    EXPECT_TRUE(cut.front().starts_with("G1 X")) << cut.front();
    EXPECT_NE(cut.front().find("F100"), std::string::npos);
    for (const std::string& text : cut) {
        EXPECT_EQ(text.find_first_of("IJKRP("), std::string::npos) << text;
    }
    // The last segment lands exactly on the turned end point, so no error is passed on to the next
    // line.
    EXPECT_EQ(cut.back(), "G1 X9.848 Y1.736 Z0");
    EXPECT_GT(r.feed("X20 Z0 I5 K0").size(), 10u);  // still G2 in the program
    EXPECT_EQ(r.one("G17"), "G17");
    // Back in XY, the program still relies on G2: it is stated again.
    EXPECT_EQ(r.one("X30 Y0 I5 J0"), "G2 X29.544 Y5.209 I4.924 J0.868");
    EXPECT_EQ(r.one("G1 X0 Y0"), "G1 X0 Y0");

    const auto warnings = r.transform.finish();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, "arcsSplit");
    EXPECT_EQ(warnings[0].operation, "rotate");
    EXPECT_EQ(warnings[0].message,
              "2 arcs in the G18 plane no longer lie in their plane once turned: they are cut into straight "
              "segments, from line 3.");
    // Two arcs were cut, but their plane is listed once, and the line is that of the first arc.
    EXPECT_EQ(warnings[0].extra.at("planes"), json::Value(json::Array{json::Value("G18")}));
    EXPECT_EQ(warnings[0].extra.at("line"), json::Value(3));
}

// In relative mode each segment is a rounded step. The steps must add up to the rounded end
// itself, or the error would shift everything after the arc; 1e-9 allows only for floating-point
// noise.
TEST(RotateTransform, RelativeArcCutAddsUpToTheTurnedEnd) {
    Rotation r(10);
    r.one("G19 G91");
    const auto cut = r.feed("G3 Y10 Z0 J5 K0");
    ASSERT_GT(cut.size(), 2u);
    double x = 0, y = 0;
    for (const std::string& text : cut) {
        const ProgramLine line = parse_program_line(text);
        x += last_number_of(line, 'X').value_or(0);
        y += last_number_of(line, 'Y').value_or(0);
    }
    EXPECT_NEAR(x, -1.736, 1e-9);
    EXPECT_NEAR(y, 9.848, 1e-9);
    const auto warnings = r.transform.finish();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].extra.at("planes"), json::Value(json::Array{json::Value("G19")}));
}

TEST(RotateTransform, PassesMachineCoordinatesAndOffsets) {
    Rotation r(10);
    EXPECT_EQ(r.one("G0 X10 Y0"), "G0 X9.848 Y1.736");
    EXPECT_EQ(r.one("G53 G0 Z-5"), "G53 G0 Z-5");
    // Had G92 set the position to 0, 0, the later G0 Y0 would give Y0. It gives Y1.736, the turn
    // of the X10 still held.
    EXPECT_EQ(r.one("G92 X0 Y0"), "G92 X0 Y0");
    EXPECT_EQ(r.one("G28"), "G28");
    EXPECT_EQ(r.one("M3 S1000"), "M3 S1000");
    EXPECT_EQ(r.one("(comment)"), "(comment)");
    // G92 and G28 did not move the transform's position.
    EXPECT_EQ(r.one("G0 Y0"), "G0 Y1.736");
    // Piece 2 and a link line are not counted.
    EXPECT_EQ(r.feed("G53 G0 Z-5", {LineKind::Piece, 2, 2}), std::vector<std::string>{"G53 G0 Z-5"});
    EXPECT_EQ(r.feed("G53 G0 Z-5", {LineKind::Link, 1, 0}), std::vector<std::string>{"G53 G0 Z-5"});
    const auto warnings = r.transform.finish();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "Line 2 (G53 G0 Z-5) is in machine coordinates: it is not turned. Check it does not pass over another "
              "piece.");
    EXPECT_EQ(warnings[0].extra.at("count"), json::Value(1));
}

// Cutting the arc leaves the machine in G1 while the program still relies on G2. Lines without
// axes do not bring G2 back; the first line that moves does.
TEST(RotateTransform, PendingMotionWaitsForALineWithAxes) {
    Rotation r(10);
    r.one("G0 X0 Y0 Z0");
    r.one("G18");
    r.feed("G2 X10 Z0 I5 K0");
    EXPECT_EQ(r.one("M3 S1000"), "M3 S1000");
    EXPECT_EQ(r.one("G17"), "G17");
    EXPECT_EQ(r.one("Z1"), "G2 Z1");  // nothing turned, the motion stated again
}

}  // namespace
}  // namespace tessaline::job
