/*
 * Checks the time estimate that the planner model gives for a program. A line is opened with
 * begin_line, may add motion or other seconds, and is then drained, which books the time of lines
 * whose segments have left the look-ahead window; finish settles what remains and returns totals
 * and marks. The expected times come from working out acceleration, cruise and braking by hand,
 * with the default settings unless a test sets the baud rate.
 */
#include "tessaline/job/planner.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaline::job {
namespace {

// One line that moves straight to `target`.
void move_line(PlannerModel& planner, Point3 target, MoveKind kind, double feed, std::size_t length = 10) {
    // The order matters: the move is charged to the line opened last, and draining afterwards lets
    // finished lines be booked. `length` is the size of the line in bytes and matters for the
    // serial floor.
    planner.begin_line(length);
    planner.plan_line_move(target, kind, feed, false);
    planner.drain_line_times();
}

TEST(PlannerModel, EmptyProgramHasOneMarkAndNoTime) {
    PlannerModel planner{EstimateSettings{}};
    const Estimate estimate = planner.finish();
    ASSERT_EQ(estimate.marks.size(), 1u);
    EXPECT_EQ(estimate.marks[0], TimeMark{});
    EXPECT_EQ(estimate.last_line, 0u);
    EXPECT_EQ(estimate.total_seconds(), 0.0);
    EXPECT_EQ(time_between_lines(estimate, 0, 10), LineSeconds{});
}

TEST(PlannerModel, FeedMoveAcceleratesCruisesAndBrakes) {
    PlannerModel planner{EstimateSettings{}};
    move_line(planner, {10, 0, 0}, MoveKind::Feed, 300);
    const Estimate estimate = planner.finish();
    // 5 mm/s at 10 mm/s²: 0.5 s up over 1.25 mm, 1.5 s at speed, 0.5 s down.
    EXPECT_DOUBLE_EQ(estimate.feed_seconds, 2.5);
    EXPECT_EQ(estimate.rapid_seconds, 0.0);
    EXPECT_EQ(estimate.other_seconds, 0.0);  // the serial floor is far below
    EXPECT_EQ(estimate.last_line, 1u);
}

TEST(PlannerModel, RapidMoveRunsAtTheAxisMaxRate) {
    PlannerModel planner{EstimateSettings{}};
    move_line(planner, {10, 0, 0}, MoveKind::Rapid, 0);
    const Estimate estimate = planner.finish();
    const double v = 500.0 / 60.0;
    // The limit is 500 mm/min, or 8.333 mm/s. Speeding up and braking take 0.833 s each and cover
    // 6.944 mm together; the remaining 3.056 mm take 0.367 s, giving 2.033 s. The feed of 0 passed
    // above plays no part in a rapid.
    const double expected = 2 * v / 10.0 + (10.0 - v * v / 10.0) / v;
    EXPECT_NEAR(estimate.rapid_seconds, 2.033, 0.001);
    EXPECT_DOUBLE_EQ(estimate.rapid_seconds, expected);
}

TEST(PlannerModel, FeedMoveWithoutFeedRateTakesNoTimeButMoves) {
    PlannerModel planner{EstimateSettings{}};
    move_line(planner, {10, 0, 0}, MoveKind::Feed, 0);
    // The position must still advance, or the next move would be measured from the wrong start.
    EXPECT_EQ(planner.position(), (Point3{10, 0, 0}));
    EXPECT_EQ(planner.finish().total_seconds(), 0.0);
}

// Cut in two at 5 mm, the path must cost the same 2.5 s as one 10 mm move. A stop at the junction
// would make it longer.
TEST(PlannerModel, CollinearMovesKeepTheirSpeedThroughTheJunction) {
    PlannerModel joined{EstimateSettings{}};
    move_line(joined, {5, 0, 0}, MoveKind::Feed, 300);
    move_line(joined, {10, 0, 0}, MoveKind::Feed, 300);
    EXPECT_NEAR(joined.finish().feed_seconds, 2.5, 1e-9);
}

TEST(PlannerModel, ReversalBrakesToRestAtTheJunction) {
    PlannerModel planner{EstimateSettings{}};
    move_line(planner, {10, 0, 0}, MoveKind::Feed, 300);
    move_line(planner, {0, 0, 0}, MoveKind::Feed, 300);
    // Two full moves of 2.5 s, since nothing of the speed survives a turn of 180 degrees.
    EXPECT_NEAR(planner.finish().feed_seconds, 5.0, 1e-9);
}

TEST(PlannerModel, SerialFloorCoversShortMoves) {
    EstimateSettings settings;
    settings.baud_rate = 100.0;  // 0.1 s per byte
    PlannerModel planner{settings};
    move_line(planner, {0.001, 0, 0}, MoveKind::Feed, 300, 9);
    const Estimate estimate = planner.finish();
    // Nine bytes and the line end make ten, so sending takes 1.0 s. The 0.001 mm move needs only
    // about 0.02 s, and the rest of the second is booked as other time.
    EXPECT_NEAR(estimate.feed_seconds + estimate.other_seconds, 1.0, 1e-12);
    EXPECT_GT(estimate.other_seconds, 0.9);
}

TEST(PlannerModel, LineWithoutMotionGetsNoSerialFloor) {
    EstimateSettings settings;
    settings.baud_rate = 100.0;
    PlannerModel planner{settings};
    planner.begin_line(40);
    planner.add_other_seconds(2.5);
    planner.drain_line_times();
    const Estimate estimate = planner.finish();
    // Sending 40 bytes at this rate would take over 4 s, but only the 2.5 s added by hand count,
    // because the line holds no move.
    EXPECT_DOUBLE_EQ(estimate.other_seconds, 2.5);
}

TEST(PlannerModel, ALineIsFinishedOnlyWhenItsSegmentsLeaveTheWindow) {
    PlannerModel planner{EstimateSettings{}};
    // Alternate directions so that every junction is a real corner.
    for (int i = 0; i < 15; ++i) move_line(planner, {double((i + 1) % 2), double(i + 1), 0}, MoveKind::Feed, 600);
    EXPECT_EQ(planner.last_finished_line(), 0u);  // fifteen segments fit the window
    move_line(planner, {0, 16, 0}, MoveKind::Feed, 600);
    EXPECT_EQ(planner.last_finished_line(), 1u);  // the sixteenth pushes the first out
    // Flushing releases the segments still held in the window, and the drain after it books their
    // lines; last_finished_line is read only after both.
    planner.flush_planner();
    planner.drain_line_times();
    EXPECT_EQ(planner.last_finished_line(), 16u);
}

TEST(PlannerModel, LongProgramsKeepAtMost4096Marks) {
    PlannerModel planner{EstimateSettings{}};
    for (int i = 0; i < 10000; ++i) move_line(planner, {double(i + 1), 0, 0}, MoveKind::Feed, 300);
    const Estimate estimate = planner.finish();
    EXPECT_LE(estimate.marks.size(), kMaxTimeMarks);
    EXPECT_EQ(estimate.marks.front().line, 0u);
    EXPECT_EQ(estimate.marks.back().line, 10000u);
    for (std::size_t k = 1; k < estimate.marks.size(); ++k)
        EXPECT_LT(estimate.marks[k - 1].line, estimate.marks[k].line);
    EXPECT_NEAR(estimate.marks.back().sum(), estimate.total_seconds(), 1e-9);
    EXPECT_GT(estimate.mark_step, 0.000001);
}

TEST(PlannerModel, TimeBetweenLinesInterpolatesBetweenMarks) {
    PlannerModel planner{EstimateSettings{}};
    planner.begin_line(1);
    planner.add_other_seconds(2.0);
    planner.drain_line_times();
    planner.begin_line(1);
    planner.drain_line_times();
    planner.begin_line(1);
    planner.add_other_seconds(4.0);
    planner.drain_line_times();
    const Estimate estimate = planner.finish();
    EXPECT_EQ(time_between_lines(estimate, 0, 1).other_seconds, 2.0);
    EXPECT_EQ(time_between_lines(estimate, 1, 3).other_seconds, 4.0);
    EXPECT_EQ(time_between_lines(estimate, 2, 3).other_seconds, 4.0);
    // A range past the end stops at the last line, giving 2 + 4 seconds; empty and reversed ranges
    // give zero.
    EXPECT_EQ(time_between_lines(estimate, 0, 99).other_seconds, 6.0);
    EXPECT_EQ(time_between_lines(estimate, 3, 3), LineSeconds{});
    EXPECT_EQ(time_between_lines(estimate, 3, 1), LineSeconds{});
}

}  // namespace
}  // namespace tessaline::job
