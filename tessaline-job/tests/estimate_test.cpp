#include "tessaline/job/estimate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace tessaline::job {
namespace {

// Feeds the non-blank lines of a program, as every caller does.
Estimate estimate_of(const std::string& program, const EstimateSettings& settings = {}) {
    EstimateCollector collector = new_estimate_collector(settings);
    std::istringstream in(program);
    std::string text;
    while (std::getline(in, text)) {
        const ProgramLine line = parse_program_line(text);
        if (!is_blank_program_line(line)) estimate_parsed_line(collector, line);
    }
    return finish_estimate(collector);
}

TEST(Estimate, EmptyProgram) {
    const Estimate e = estimate_of("");
    EXPECT_EQ(e.total_seconds(), 0.0);
    EXPECT_EQ(e.last_line, 0u);
    ASSERT_EQ(e.marks.size(), 1u);
    EXPECT_EQ(time_between_lines(e, 0, 5), LineSeconds{});
}

TEST(Estimate, FeedRapidAndDwellWithDefaultSettings) {
    EXPECT_DOUBLE_EQ(estimate_of("G1 X10 F300\n").feed_seconds, 2.5);
    const Estimate rapid = estimate_of("G0 X10\n");
    EXPECT_NEAR(rapid.rapid_seconds, 2.033, 0.0005);
    EXPECT_EQ(rapid.feed_seconds, 0.0);
    const Estimate dwell = estimate_of("G4 P2.5\n");
    EXPECT_DOUBLE_EQ(dwell.other_seconds, 2.5);
    EXPECT_EQ(estimate_of("G4 P0\n").total_seconds(), 0.0);
}

TEST(Estimate, DwellBringsThePlannerToRest) {
    // Without the dwell the two moves would run through their junction.
    const Estimate joined = estimate_of("G1 X5 F300\nG1 X10\n");
    const Estimate stopped = estimate_of("G1 X5 F300\nG4 P0\nG1 X10\n");
    EXPECT_NEAR(joined.feed_seconds, 2.5, 1e-9);
    EXPECT_NEAR(stopped.feed_seconds, 2 * (0.5 + 0.5 + 2.5 / 5), 1e-9);
}

TEST(Estimate, UnitsAndFeedModes) {
    // After G20 F10 is 254 mm/min: 10 inches at 4.2333 mm/s.
    const Estimate inches = estimate_of("G20\nG1 X1 F10\n");
    const double v = 254.0 / 60.0;
    EXPECT_NEAR(inches.feed_seconds, 2 * v / 10.0 + (25.4 - v * v / 10.0) / v, 1e-9);
    // Inverse time: F2 means the move takes half a minute, limited by the max rate.
    const Estimate inverse = estimate_of("G93 G1 X1 F60\n");
    EXPECT_NEAR(inverse.feed_seconds, 1.1, 1e-9);  // 1 mm at 1 mm/s
    // Leaving inverse time without a new F leaves no feed rate: no time.
    EXPECT_EQ(estimate_of("G93 G1 X1 F60\nG94 G1 X5\n").feed_seconds, inverse.feed_seconds);
}

TEST(Estimate, RefusedLinesTakeANumberAndNoTime) {
    const Estimate e = estimate_of("G91 G41 X5\nG1 X10 F300\n");
    EXPECT_EQ(e.last_line, 2u);
    // The G91 of the refused line was not applied: the move is absolute.
    EXPECT_DOUBLE_EQ(e.feed_seconds, 2.5);
    EXPECT_DOUBLE_EQ(time_between_lines(e, 0, 1).sum(), 0.0);
}

// What the estimate answers for the last line of a program: the GRBL error
// number of a line the controller refuses, none for a line it takes. The
// analysis names refused lines by this same answer.
struct VerdictCase {
    const char* name;
    const char* before;  // lines fed first
    const char* line;
    std::optional<int> error;
};

class EstimateVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(EstimateVerdict, IsTheControllersAnswer) {
    EstimateCollector collector = new_estimate_collector(EstimateSettings{});
    std::istringstream in(GetParam().before);
    std::string text;
    while (std::getline(in, text)) (void)estimate_line(collector, text);
    EXPECT_EQ(estimate_line(collector, GetParam().line), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EstimateVerdict,
    ::testing::Values(VerdictCase{"Taken", "G1 F100", "G1 X10 Y10", std::nullopt},
                      VerdictCase{"UnknownG", "", "G5 X3 Y3", 20},
                      VerdictCase{"WordWithoutNumber", "G1 F100", "G1 X10 Y10 Z", 2},
                      VerdictCase{"UnknownLetter", "G1 F100", "G1 X0 Q5", 20},
                      VerdictCase{"NoFeedYet", "", "G1 X10", 22},
                      VerdictCase{"UnusedWord", "", "G0 X1 R5", 36},
                      VerdictCase{"SystemCommandIsNotABlock", "", "$H", std::nullopt},
                      VerdictCase{"CommentOnly", "", "(G5 X3)", std::nullopt},
                      VerdictCase{"ArcWithoutAxisInPlane", "G1 F100", "G2 Z5 I1", 32},
                      VerdictCase{"ArcWithoutOffsetInPlane", "G1 F100", "G2 X10", 35},
                      VerdictCase{"RadiusTooSmall", "G1 F100", "G2 X10 Y0 R1", 34},
                      VerdictCase{"RadiusToItsOwnStart", "G1 F100", "G2 X0 Y0 R5", 33},
                      VerdictCase{"CentreOffTheEnd", "G1 F100", "G2 X10 Y0 I1 J0", 33},
                      // A refused line changes nothing: its F does not set the feed.
                      VerdictCase{"RefusedFeedIsNotKept", "G1 X1 Q1 F100", "G1 X10", 22}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(Estimate, SerialFloor) {
    EstimateSettings slow;
    slow.baud_rate = 1000.0;  // 10 ms per byte
    const Estimate e = estimate_of("G1 X0.001 F300\n", slow);
    EXPECT_NEAR(e.feed_seconds + e.other_seconds, (14 + 1) * 10 / 1000.0, 1e-12);
    EXPECT_EQ(estimate_of("G4 P0.001\n", slow).other_seconds, 0.001);
}

TEST(Estimate, WorkOffsetsMoveTheTarget) {
    // G92 X-10 makes the current position X10, so X10 does not move.
    EXPECT_EQ(estimate_of("G92 X10\nG1 X10 F300\n").feed_seconds, 0.0);
    EXPECT_DOUBLE_EQ(estimate_of("G92 X10\nG1 X20 F300\n").feed_seconds, 2.5);
    // G53 targets machine coordinates whatever the offsets.
    EXPECT_DOUBLE_EQ(estimate_of("G92 X10\nG53 G1 X10 F300\n").feed_seconds, 2.5);
    // G28 returns to the stored position (the origin) through the given point.
    const Estimate home = estimate_of("G1 X10 F300\nG28 X10\n");
    EXPECT_NEAR(home.rapid_seconds, estimate_of("G0 X10\n").rapid_seconds, 1e-9);
}

// A grid's links retract in machine coordinates: from a work origin 70 mm
// below the machine's, "G53 G0 Z-1" climbs 69 mm, not 1, and the work move
// after it comes down as far again.
TEST(Estimate, MachineMovesCountTheWorkOffsetKnownAtTheStart) {
    const std::string program = "G1 Z0 F300\nG53 G1 Z-1\nG1 Z0\nG54 G1 X10\n";
    EstimateSettings offset;
    offset.work_offset = Point3{-560, -380, -70};
    // 69 mm up, 69 down and 10 across at 5 mm/s: 29.6 s and the speeding up
    // and slowing down; without the offset 1 mm up, 1 down and 10 across.
    const Estimate known = estimate_of(program, offset);
    EXPECT_GT(known.feed_seconds, 29.6);
    EXPECT_LT(known.feed_seconds, 32.0);
    const Estimate unknown = estimate_of(program);
    EXPECT_LT(unknown.feed_seconds, 5.0);
    // Work moves alone take the same time wherever the origin is.
    EXPECT_DOUBLE_EQ(estimate_of("G1 X10 Y5 F300\nG0 Z3\n", offset).total_seconds(),
                     estimate_of("G1 X10 Y5 F300\nG0 Z3\n").total_seconds());
}

TEST(Estimate, ArcsAreCutIntoSegments) {
    // A half circle of radius 10 at 300 mm/min: 31.4 mm, about 6.28 s at speed.
    const Estimate e = estimate_of("G1 X10 F300\nG4 P0\nG3 X-10 Y0 I-10 J0\n");
    const double arc = time_between_lines(e, 2, 3).feed_seconds;
    EXPECT_GT(arc, 3.14159 * 10 / 5);
    EXPECT_LT(arc, 3.14159 * 10 / 5 + 1.5);
    // An arc the controller cannot draw is refused and adds nothing.
    EXPECT_EQ(estimate_of("G2 X10 Y0 R1\n").total_seconds(), 0.0);
}

TEST(Estimate, TimeMarksAreThinnedAndInterpolated) {
    std::string program = "G1 F600\n";
    for (int i = 1; i <= 10000; ++i) program += "G1 X" + std::to_string(i % 2 ? 1 : 0) + "\n";
    const Estimate e = estimate_of(program);
    EXPECT_LE(e.marks.size(), kMaxTimeMarks);
    EXPECT_EQ(e.marks.front().line, 0u);
    EXPECT_EQ(e.marks.back().line, 10001u);
    EXPECT_NEAR(time_between_lines(e, 0, 10001).sum(), e.total_seconds(), 1e-6);
    const double half = time_between_lines(e, 1, 5001).sum();
    EXPECT_NEAR(half, e.total_seconds() / 2, e.total_seconds() / 1000);
}

}  // namespace
}  // namespace tessaline::job
