/*
 * Checks the record kept while a job runs, from its start to the history entry made of it. Samples
 * of line, state and overrides are added to a trace only when they change, with times in
 * milliseconds since the start, while pauses are both listed in the trace and summed up for the
 * run. A pause stays open as long as either the run is paused or the controller holds. Finishing
 * consumes the record and works out the outcome, the duration and the line where the run stopped.
 */
#include "native/hub/active_run.hpp"

#include "job/program_arrival.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <cstdlib>
#include <limits>
#include <vector>

namespace tessaline::hub {
namespace {

class RunRecordTest : public ::testing::Test {
protected:
    job::ProgramHandle program() {
        auto handle = job::write_program(*store_, "G0 X1\nG1 X2 F100\n");
        // Two lines, which is where the expected program line counts come from.
        if (!handle) std::abort();
        return *handle;
    }
    ActiveRun record(std::int64_t started_at) {
        // The start line is just carried along as a fact and need not fit the two-line program.
        return new_active_run({.started_at = started_at,
                               .start_line = 3,
                               .program_name = "part.nc",
                               .program = program(),
                               .port = "/dev/ttyACM0",
                               .machine = "shop",
                               .baud_rate = 115200,
                               .preamble = {"G54"},
                               .settings = {{"$110", "500"}}});
    }

    // Declared before the store, which works inside this directory, so it is created first and
    // removed last.
    tessaline::testing::TempDir dir_;
    std::shared_ptr<job::ProgramStore> store_ = job::create_program_store(dir_.path()).value();
};

TEST_F(RunRecordTest, StartsEmptyWithTheFactsOfTheStart) {
    const auto run = record(1000);
    EXPECT_EQ(run.started_at, 1000);
    EXPECT_EQ(run.start_line, 3u);
    EXPECT_EQ(run.program_name, "part.nc");
    EXPECT_EQ(run.program.lines(), 2u);
    EXPECT_EQ(run.port, "/dev/ttyACM0");
    EXPECT_EQ(run.machine, "shop");
    EXPECT_EQ(run.trace.baud_rate, 115200u);
    EXPECT_EQ(run.trace.preamble, std::vector<std::string>{"G54"});
    EXPECT_EQ(run.trace.settings.at("$110"), "500");
    EXPECT_TRUE(run.trace.lines.empty());
    EXPECT_TRUE(run.trace.states.empty());
    EXPECT_TRUE(run.trace.overrides.empty());
    EXPECT_TRUE(run.trace.pauses.empty());
    EXPECT_FALSE(run.open_pause_since);
    EXPECT_EQ(run.paused_ms, 0u);
    EXPECT_FALSE(run.paused || run.held || run.completed);
    EXPECT_FALSE(run.stop_text);
    EXPECT_FALSE(run.job);
}

TEST_F(RunRecordTest, SamplesLinesOnlyWhenTheyMove) {
    auto run = record(1000);
    const std::vector<double> none;
    sample_run(run, 900, 0, "", none);
    sample_run(run, 1100, 5, "", none);
    sample_run(run, 1200, 5, "", none);
    sample_run(run, 1300, 4, "", none);
    EXPECT_EQ(run.trace.lines, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 5}, {300, 4}}));
}

TEST_F(RunRecordTest, SamplesStatesAndKeepsOnePauseOpenAcrossHolds) {
    auto run = record(1000);
    const std::vector<double> none;
    sample_run(run, 1000, 1, "Run", none);
    sample_run(run, 1500, 1, "Run", none);
    sample_run(run, 2000, 1, "Hold:1", none);
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.open_pause_since, 2000);
    // The new code is a new state in the trace, but the pause goes on from 2000. Starting it again
    // here would lose 500 ms of it.
    sample_run(run, 2500, 1, "Hold:0", none);
    EXPECT_EQ(run.open_pause_since, 2000);
    sample_run(run, 4000, 1, "Run", none);
    EXPECT_FALSE(run.held);
    EXPECT_FALSE(run.open_pause_since);
    // From 2000 to 4000, across both holds.
    EXPECT_EQ(run.paused_ms, 2000u);
    EXPECT_EQ(run.trace.states, (std::vector<std::pair<std::uint64_t, std::string>>{
                                    {0, "Run"}, {1000, "Hold:1"}, {1500, "Hold:0"}, {3000, "Run"}}));
    // A door counts as held; a clock behind the start stamps 0.
    sample_run(run, 500, 1, "Door:0", none);
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.trace.states.back(), (std::pair<std::uint64_t, std::string>{0, "Door:0"}));
}

TEST_F(RunRecordTest, KeepsThePauseOpenWhilePaused) {
    auto run = record(1000);
    // Set directly, without record_pause, to look at the sampling alone: an "Idle" sample opens a
    // pause only because the run is marked as paused.
    run.paused = true;
    sample_run(run, 1200, 1, "Idle", {});
    EXPECT_EQ(run.open_pause_since, 1200);
    run.paused = false;
    sample_run(run, 1300, 1, "Idle", {});  // the same text changes nothing
    EXPECT_EQ(run.open_pause_since, 1200);
    sample_run(run, 1700, 1, "Run", {});
    // The pause is closed by the sample whose text changes, so it runs from 1200 to 1700 and
    // includes the time after the flag was cleared.
    EXPECT_EQ(run.paused_ms, 500u);
}

TEST_F(RunRecordTest, SamplesTheFirstThreeOverridesWhenTheyChange) {
    auto run = record(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fewer than three values are no usable sample and are skipped.
    sample_run(run, 10, 0, "", std::vector<double>{100, 100});
    // The fourth value is ignored, which is why the next sample, without it, is no change.
    sample_run(run, 20, 0, "", std::vector<double>{100, 100, 100, 7});
    sample_run(run, 30, 0, "", std::vector<double>{100, 100, 100});
    sample_run(run, 40, 0, "", std::vector<double>{110, 100, 100});
    sample_run(run, 50, 0, "", std::vector<double>{110, nan, 100});
    // NaN is not equal to itself, so a plain comparison would see a change here and add an entry
    // at every sample. It must count as the same value.
    sample_run(run, 60, 0, "", std::vector<double>{110, nan, 100});
    // The entries are those at 20, 40 and 50 ms.
    ASSERT_EQ(run.trace.overrides.size(), 3u);
    EXPECT_EQ(std::get<0>(run.trace.overrides[0]), 20u);
    EXPECT_EQ(std::get<1>(run.trace.overrides[1]), 110);
    EXPECT_EQ(std::get<0>(run.trace.overrides[2]), 50u);
}

TEST_F(RunRecordTest, RecordsOnePauseUntilTheRunGoesOn) {
    auto run = record(1000);
    record_pause(run, 1500, "M0");
    // A second pause while one is open changes nothing: the first time and the first reason stay.
    record_pause(run, 1600, "again");
    using Pause = std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::string>;
    EXPECT_EQ(run.trace.pauses, std::vector<Pause>{Pause(500, std::nullopt, "M0")});
    // Kept as clock time, while the trace holds the same moment as 500 ms after the start.
    EXPECT_EQ(run.open_pause_since, 1500);

    resume_run(run, 2500);
    EXPECT_FALSE(run.paused);
    EXPECT_EQ(run.trace.pauses, std::vector<Pause>{Pause(500, 1500, "M0")});
    EXPECT_FALSE(run.open_pause_since);
    EXPECT_EQ(run.paused_ms, 1000u);

    resume_run(run, 3000);  // not paused: nothing changes
    EXPECT_EQ(run.paused_ms, 1000u);
}

// Two notions of a pause part ways here. The trace entry ends when the user resumes, at 400 ms,
// but the paused time runs on until the controller leaves its hold: from 1200 to 2200, or 1000 ms.
TEST_F(RunRecordTest, KeepsThePauseOpenWhenResumedWhileTheControllerHolds) {
    auto run = record(1000);
    record_pause(run, 1200, "");
    sample_run(run, 1300, 0, "Hold:0", {});
    resume_run(run, 1400);
    EXPECT_FALSE(run.paused);
    EXPECT_EQ(std::get<1>(run.trace.pauses.back()), 400u);
    EXPECT_EQ(run.open_pause_since, 1200);
    sample_run(run, 2200, 0, "Run", {});
    EXPECT_EQ(run.paused_ms, 1000u);
}

TEST_F(RunRecordTest, FinishesIntoTheHistoryEntry) {
    const struct Case {
        const char* name;
        bool completed;
        std::optional<std::string> stop_text;
        bool disconnected;
        std::uint64_t sender_line;
        history::RunOutcome outcome;
        std::optional<std::uint64_t> stopped_line;
    } cases[] = {
        {"completed", true, std::nullopt, false, 120, history::RunOutcome::Completed, std::nullopt},
        {"stopped at the sender's line", false, std::nullopt, false, 120, history::RunOutcome::Stopped, 120},
        {"stopped at the last sample", false, std::nullopt, false, 0, history::RunOutcome::Stopped, 7},
        {"an alarm without text", false, "", true, 0, history::RunOutcome::Alarm, 7},
        {"the port lost", false, std::nullopt, true, 9, history::RunOutcome::Disconnected, 9},
    };
    for (const auto& c : cases) {
        auto run = record(1000);
        sample_run(run, 1100, 7, "Run", {});
        run.completed = c.completed;
        // Called only when the row has a text, since an empty one differs from none.
        if (c.stop_text) set_stop_text(run, *c.stop_text);
        // Takes the run over, so each row needs a new one.
        const auto finished = finished_run(std::move(run), 4000, c.disconnected, c.sender_line, 2500);
        EXPECT_EQ(finished.record.outcome, c.outcome) << c.name;
        EXPECT_EQ(finished.record.stopped_line, c.stopped_line) << c.name;
        EXPECT_EQ(finished.record.alarm, c.stop_text) << c.name;
        EXPECT_EQ(finished.record.duration_ms, 3000u) << c.name;
        EXPECT_EQ(finished.record.estimated_ms, 2500u) << c.name;
    }
}

TEST_F(RunRecordTest, FinishClosesTheOpenPauseWithinTheDuration) {
    auto run = record(1000);
    record_pause(run, 1500, "");
    // The pause is still open at the end and is counted up to it, from 1500 to 2000.
    auto finished = finished_run(std::move(run), 2000, false, 0, std::nullopt);
    EXPECT_EQ(finished.record.name, "part.nc");
    EXPECT_EQ(finished.record.program_lines, 2u);
    EXPECT_EQ(finished.record.started_at, 1000);
    EXPECT_EQ(finished.record.ended_at, 2000);
    EXPECT_EQ(finished.record.paused_ms, 500u);
    EXPECT_EQ(finished.record.start_line, 3u);
    EXPECT_FALSE(finished.record.stopped_line);
    EXPECT_EQ(finished.trace.preamble, std::vector<std::string>{"G54"});

    // A clock that went back: no duration, and no pause longer than it.
    auto late = record(5000);
    late.paused_ms = 700;
    // The end lies 1000 ms before the start. The unsigned duration must stop at 0 and not wrap
    // round, and the 700 ms of pause are cut down to it.
    finished = finished_run(std::move(late), 4000, false, 0, std::nullopt);
    EXPECT_EQ(finished.record.duration_ms, 0u);
    EXPECT_EQ(finished.record.paused_ms, 0u);
}

TEST(EstimatedRunMs, CountsFromTheLineBeforeTheStart) {
    job::Estimate estimate;
    estimate.marks = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 1, 0.5, 0}, {3, 1, 0.5, 2.0005}};
    estimate.last_line = 3;
    EXPECT_EQ(estimated_run_ms(estimate, 0), 3501u);
    EXPECT_EQ(estimated_run_ms(estimate, 1), 3501u);
    EXPECT_EQ(estimated_run_ms(estimate, 3), 2001u);
    // A start beyond the last line leaves nothing to run.
    EXPECT_EQ(estimated_run_ms(estimate, 9), 0u);
}

// The code is added for Hold and Door alone, even when it is 0. In other states it is dropped, so
// a changing code there does not look like a new state to the sampling.
TEST(RunStateText, NamesHoldsAndDoorsWithTheirCode) {
    const struct Case {
        const char* state;
        std::uint32_t sub;
        const char* text;
    } cases[] = {
        {"Hold", 0, "Hold:0"}, {"Door", 3, "Door:3"}, {"Run", 2, "Run"}, {"Alarm", 0, "Alarm"}, {"", 0, ""},
    };
    for (const auto& c : cases) {
        cnc::controller::StatusReport status;
        status.state = c.state;
        status.sub_state = c.sub;
        EXPECT_EQ(run_state_text(status), c.text) << c.state;
    }
}

}  // namespace
}  // namespace tessaline::hub
