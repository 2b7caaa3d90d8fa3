#include "cnc/controller/machine_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cnc::controller {
namespace {

// A path over `lines`, sent as positions 1, 2, ... from the work origin in
// G21 G90 G54.
MachinePath path_over(const std::vector<std::string>& lines, AxisValues start = {0.0, 0.0, 0.0}) {
    MachinePath path;
    gcode::ModalState modal;
    modal.wcs = 540;
    path_begin(path, start, modal, 1);
    for (std::size_t i = 0; i < lines.size(); ++i) path_line_sent(path, i + 1, lines[i]);
    return path;
}

PathReport report(std::string_view state, gcode::Vec3 position, std::uint64_t sent, std::uint64_t received,
                  std::uint64_t look_back = 100) {
    return PathReport{state, position, sent, received, look_back};
}

TEST(MachinePath, AReportedPositionNamesTheLineWhoseStretchHoldsIt) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        gcode::Vec3 position;
        std::uint64_t executing;
    };
    const std::vector<Case> cases{
        {"inside a straight move", {"G1 X10 F100", "G1 Y10", "G1 X0"}, {10, 4, 0}, 2},
        {"at the joint of two lines the earlier one", {"G1 X10 F100", "G1 Y10", "G1 X0"}, {10, 10, 0}, 2},
        {"a rapid of its own", {"G0 Z5", "G0 X20 Y20", "G1 Z-1 F100"}, {12, 12, 5}, 2},
        {"incremental moves add up", {"G91 G1 X5 F100", "X5", "X5", "X5"}, {17.5, 0, 0}, 4},
        {"inches are millimetres times 25.4", {"G20 G1 X1 F10", "X2"}, {40, 0, 0}, 2},
        {"a clockwise arc on its circle", {"G0 X10", "G2 X0 Y-10 I-10 J0 F100", "G1 X-5"}, {7.0710678, -7.0710678, 0}, 2},
        {"an arc's other side is not on it", {"G0 X10", "G2 X0 Y-10 I-10 J0 F100", "G1 X-5 Y-10"}, {-7.0710678, 7.0710678, 0}, 1},
        {"a comment's axis word moves nothing", {"G1 X10 F100", "(X50) M8", "G1 X20"}, {15, 0, 0}, 3},
        {"a helix follows its turn", {"G0 X10", "G3 X10 Y0 Z-2 I-10 J0 F100", "G0 Z5"}, {-10, 0, -1}, 2},
    };
    for (const auto& c : cases) {
        auto path = path_over(c.lines);
        path_on_status(path, report("Run", c.position, c.lines.size(), c.lines.size()));
        EXPECT_EQ(path.executing, c.executing) << c.name;
    }
}

TEST(MachinePath, TheExecutingLineOnlyMovesForwardWherePathsCrossThemselves) {
    // A zigzag over one stretch: the position holds lines 1 to 4 alike.
    auto path = path_over({"G1 X10 F100", "X0", "X10", "X0", "X10"});
    path_on_status(path, report("Run", {5, 0, 0}, 5, 5));
    EXPECT_EQ(path.executing, 1u);
    path_on_status(path, report("Run", {10, 0, 0}, 5, 5));
    EXPECT_EQ(path.executing, 1u);
    // The answered lines bound it from below once the machine can hold no
    // more of them: two lines back from the fifth is the third.
    path_on_status(path, report("Run", {5, 0, 0}, 5, 5, 3));
    EXPECT_EQ(path.executing, 3u);
    path_on_status(path, report("Run", {5, 0, 0}, 5, 5, 10));
    EXPECT_EQ(path.executing, 3u);
}

TEST(MachinePath, WhereThePositionTellsNothingTheBoundStands) {
    // After G92 the work frame is unknown until every axis is given again.
    auto path = path_over({"G1 X10 F100", "G92 X0", "G1 X5", "G1 X10", "G1 X15 Y0 Z0", "G1 X20"});
    path_on_status(path, report("Run", {7, 0, 0}, 6, 6, 3));
    EXPECT_EQ(path.executing, 4u);  // motion lines 6, 5, 4 may be held
    path_on_status(path, report("Run", {17, 0, 0}, 6, 6, 3));
    EXPECT_EQ(path.executing, 6u);
}

TEST(MachinePath, IdleMeansEveryAnsweredLineHasRun) {
    auto path = path_over({"G1 X10 F100", "M5", "G4 P1", "G1 X0"});
    path_on_status(path, report("Idle", {10, 0, 0}, 4, 2));
    EXPECT_EQ(path.executing, 3u);
    // Never past the next line to send.
    path_on_status(path, report("Idle", {0, 0, 0}, 4, 4));
    EXPECT_EQ(path.executing, 5u);
}

TEST(MachinePath, ALineAnsweredAfterTheMotionBeforeItHasRunMovesTheLineOn) {
    auto path = path_over({"G1 X10 F100", "G1 X20", "M0", "G1 X30"});
    path_acknowledged(path, 2);
    EXPECT_EQ(path.executing, 1u);
    path_acknowledged(path, 3);
    EXPECT_EQ(path.executing, 3u);
    // A report from before the answer does not take it back.
    path_on_status(path, report("Hold", {15, 0, 0}, 4, 3));
    EXPECT_EQ(path.executing, 3u);
}

TEST(MachinePath, ABoundCountsMotionLinesOnly) {
    auto path = path_over({"G1 X1 F100", "M3 S100", "G1 X2", "M8", "G1 X3", "G1 X4"});
    EXPECT_EQ(path_bound(path, 6, 1), 6u);
    EXPECT_EQ(path_bound(path, 6, 3), 3u);
    EXPECT_EQ(path_bound(path, 5, 3), 1u);
    EXPECT_EQ(path_bound(path, 6, 50), 1u);  // never before the run's first line
}

}  // namespace
}  // namespace cnc::controller
