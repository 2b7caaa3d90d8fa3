/*
 * Checks how a controller's progress report becomes the hub's JobProgress record. The tests pass a
 * fixed report, or a copy with a few fields changed, to job_progress_record together with a port
 * name and an optional estimate and piece position, and compare the fields that come back. The
 * conversion is a plain function call, so no hub, port or controller is set up.
 */
#include "native/hub/job_progress_record.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

// The times are in milliseconds. Pause, laser and hold code keep their defaults, which the tests
// expect to read as Running, "spindle" and no hold reason.
cnc::controller::event::RunProgress report() {
    cnc::controller::event::RunProgress report;
    report.total = 120;
    report.received = 30;
    report.elapsed_time = 4000;
    report.remaining_time = 16000;
    return report;
}

TEST(JobProgressRecord, TakesTheSendersTimesWithoutAnEstimate) {
    const JobProgress progress = job_progress_record("/dev/ttyUSB0", report(), std::nullopt, std::nullopt);
    EXPECT_EQ(progress.port, "/dev/ttyUSB0");
    EXPECT_EQ(progress.phase, JobPhase::Running);
    EXPECT_EQ(progress.received, 30u);
    EXPECT_EQ(progress.total, 120u);
    EXPECT_EQ(progress.elapsed_time, 4000.0);
    EXPECT_EQ(progress.remaining_time, 16000.0);
    EXPECT_FALSE(progress.progress.has_value());
    EXPECT_FALSE(progress.piece.has_value());
    EXPECT_FALSE(progress.piece_count.has_value());
    EXPECT_FALSE(progress.hold_reason.has_value());
    EXPECT_EQ(progress.tool, "spindle");
}

TEST(JobProgressRecord, PrefersTheEstimateInWholeMilliseconds) {
    // 12.3455 seconds are 12345.5 ms and must come back as 12346, so cutting off the fraction
    // would fail here. The report's own 16000 is set aside.
    const JobProgress progress =
        job_progress_record("sim", report(), LiveEstimate{.remaining_seconds = 12.3455, .progress = 0.25}, std::nullopt);
    EXPECT_EQ(progress.remaining_time, 12346.0);
    EXPECT_EQ(progress.progress, 0.25);
    // 0.0005 seconds are half a millisecond. Expecting 1 rather than 0 rules out rounding halves
    // to the even number, which the value above could not tell apart.
    EXPECT_EQ(job_progress_record("sim", report(), LiveEstimate{.remaining_seconds = 0.0005}, std::nullopt).remaining_time,
              1.0);
}

TEST(JobProgressRecord, CarriesThePauseTheHoldAndTheLaser) {
    auto held = report();
    held.paused = true;
    held.laser = true;
    held.hold_code = "M6";
    const JobProgress progress = job_progress_record("", held, std::nullopt, std::nullopt);
    EXPECT_EQ(progress.phase, JobPhase::Paused);
    EXPECT_EQ(progress.hold_reason, "M6");
    EXPECT_EQ(progress.tool, "laser");
}

TEST(JobProgressRecord, NamesThePieceOnlyForJobsOfTwoPiecesOrMore) {
    // With a count of 1 both fields stay empty, so a reader can take their presence as the sign of
    // a repeated job.
    const auto one = job_progress_record("sim", report(), std::nullopt, PieceProgress{1, 1});
    EXPECT_FALSE(one.piece.has_value());
    EXPECT_FALSE(one.piece_count.has_value());
    const auto many = job_progress_record("sim", report(), std::nullopt, PieceProgress{2, 6});
    EXPECT_EQ(many.piece, 2u);
    EXPECT_EQ(many.piece_count, 6u);
}

}  // namespace
}  // namespace tessaline::hub
