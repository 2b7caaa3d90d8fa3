// The run-time estimate of the loaded program and the run in progress, as
// the hub keeps them: a ready estimate adopted or a new one
// asked for, stale results dropped, the estimate members of "sender:status",
// a run's start, pauses and end, and the state summary published on change.

#include "native/hub/hub.hpp"

#include "build_version.hpp"
#include "history/run_progress.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace tessaline::hub {
namespace {

using testing::HubHarness;

// Exercises two things the hub keeps for a loaded program: its run-time estimate and the run in
// progress. A RunEstimate has a generation that rises when the program or the planner settings
// change; a pending request carries that number, and apply_estimate adopts a result if it still
// matches. A run goes from start_program_run through record_run_step and record_pause to
// finish_run, which empties hub.run and adds the record to work.finished_runs. The controller's
// state comes from snapshots set before these calls, and time is h.now, moved by hand, so
// durations come out exact.
std::shared_ptr<const job::Estimate> estimate_of(double feed_seconds, const PlannerSettings& settings) {
    job::Estimate estimate;
    estimate.feed_seconds = feed_seconds;
    estimate.last_line = 10;
    estimate.marks = {job::TimeMark{0, 0, 0, 0}, job::TimeMark{10, feed_seconds, 0, 0}};
    estimate.settings = settings;
    return std::make_shared<const job::Estimate>(estimate);
}

// The ready estimate is taken because its settings equal the ones asked for. True tells the caller
// that nothing has to be computed. The generation still rises from 0 to 1, so a result asked for
// earlier can no longer match.
TEST(HubRunEstimate, AReadyEstimateForTheSameSettingsIsAdoptedAtOnce) {
    HubHarness h;
    const PlannerSettings settings;
    RunEstimate estimate;
    EXPECT_TRUE(restart_run_estimate(estimate, h.store_program(), nullptr, settings, estimate_of(12, settings)));
    EXPECT_NE(estimate.estimate, nullptr);
    EXPECT_FALSE(estimate.pending.has_value());
    EXPECT_EQ(estimate.generation, 1u);
}

// The ready estimate was made with laser_mode on and cannot stand for the default settings. False
// means a computation is needed; the request waits in pending, stamped with the new generation.
TEST(HubRunEstimate, OtherSettingsAskForANewEstimate) {
    HubHarness h;
    PlannerSettings other;
    other.laser_mode = true;
    RunEstimate estimate;
    EXPECT_FALSE(restart_run_estimate(estimate, h.store_program(), nullptr, PlannerSettings{}, estimate_of(12, other)));
    EXPECT_EQ(estimate.estimate, nullptr);
    ASSERT_TRUE(estimate.pending.has_value());
    EXPECT_EQ(estimate.pending->generation, estimate.generation);
}

// The generation stays 0 while no program is loaded. After the restart, equal settings leave it
// alone, so work under way is not thrown away for nothing; another baud rate raises it by one and
// replaces the pending request.
TEST(HubRunEstimate, ChangedPlannerSettingsMakeTheEstimateStale) {
    HubHarness h;
    RunEstimate estimate;
    update_planner_settings(estimate, PlannerSettings{});  // nothing loaded: nothing to estimate
    EXPECT_EQ(estimate.generation, 0u);
    restart_run_estimate(estimate, h.store_program(), nullptr, PlannerSettings{}, nullptr);
    const auto generation = estimate.generation;
    update_planner_settings(estimate, PlannerSettings{});
    EXPECT_EQ(estimate.generation, generation);
    PlannerSettings faster;
    faster.baud_rate = 250000;
    update_planner_settings(estimate, faster);
    EXPECT_EQ(estimate.generation, generation + 1);
    EXPECT_EQ(estimate.pending->settings, faster);
}

TEST(HubRunEstimate, OnlyAnEstimateOfTheCurrentGenerationIsAdopted) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    // The socket is joined by hand, because being connected is not enough to be told of the port's
    // events.
    h.hub.recipients.insert("a");
    auto program = h.store_program();
    h.hub.loaded_program = LoadedProgram{"part", json::Value(json::Object{}), program};
    restart_run_estimate(h.hub.run_estimate, program, nullptr, PlannerSettings{}, nullptr);
    const auto old = h.hub.run_estimate.generation;
    update_planner_settings(h.hub.run_estimate, PlannerSettings{.baud_rate = 9600, .laser_mode = false, .work_offset = {}});
    apply_estimate(h.hub, old, *estimate_of(1, PlannerSettings{}));
    EXPECT_EQ(h.hub.run_estimate.estimate, nullptr);
    EXPECT_TRUE(h.event_names("a").empty());
    apply_estimate(h.hub, h.hub.run_estimate.generation, *estimate_of(1.2345, PlannerSettings{}));
    ASSERT_NE(h.hub.run_estimate.estimate, nullptr);
    EXPECT_FALSE(h.hub.run_estimate.pending.has_value());
    const auto& events = h.delivered("a");
    ASSERT_EQ(events.back().event, "sender:status");
    EXPECT_EQ(*events.back().args[0].find("estimatedTime"), json::Value(1235));
}

// The generation matches here, so it is the lack of a loaded program alone that makes the hub drop
// the result.
TEST(HubRunEstimate, NoLoadedProgramDropsAnEstimate) {
    HubHarness h;
    apply_estimate(h.hub, h.hub.run_estimate.generation, *estimate_of(1, PlannerSettings{}));
    EXPECT_EQ(h.hub.run_estimate.estimate, nullptr);
}

// Times go from seconds to whole milliseconds and progress to three decimals: 2.0005 gives 2001,
// 1.0005 gives 1001 and 0.12345 gives 0.123. JSON has no NaN, so a non-finite progress is written
// as null and a non-finite remaining time as 0.
TEST(HubRunEstimate, EstimateMembersRoundAndWriteNullForANonFiniteProgress) {
    RunEstimate estimate;
    estimate.estimate = estimate_of(2.0005, PlannerSettings{});
    estimate.live = LiveEstimate{1.0005, 0.12345};
    json::Value status(json::Object{});
    estimate_members_json(estimate, status);
    EXPECT_EQ(json::write_value(status), R"({"estimatedTime":2001,"progress":0.123,"remainingTime":1001})");
    estimate.live = LiveEstimate{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    // Written into the same object as before: the members are replaced, not added a second time.
    estimate_members_json(estimate, status);
    EXPECT_EQ(json::write_value(status), R"({"estimatedTime":2001,"progress":null,"remainingTime":0})");
}

// An idle workflow clears the live values, so figures of an earlier job do not linger. While
// running, 10 of 10 lines received give 0 seconds left and a progress of 1.
TEST(HubRunEstimate, LiveValuesGoAwayWhenNoJobRuns) {
    HubHarness h;
    RunEstimate estimate;
    estimate.estimate = estimate_of(10, PlannerSettings{});
    estimate.live = LiveEstimate{5, 0.5};
    update_live_estimate(estimate, cc::SenderSnapshot{}, idle_controller_snapshot(), h.now);
    EXPECT_FALSE(estimate.live.has_value());
    auto running = idle_controller_snapshot();
    running.workflow = cc::WorkflowState::Running;
    cc::SenderSnapshot finished;
    finished.total = 10;
    finished.received = 10;
    update_live_estimate(estimate, finished, running, h.now);
    EXPECT_EQ(estimate.live, (LiveEstimate{0, 1}));
}

// A run of the loaded program, started as the workflow turns to running.
struct RunningProgram {
    HubHarness h;
    RunningProgram() {
        h.open_port();
        h.hub.loaded_program = LoadedProgram{"part", json::Value(json::Object{}), h.store_program()};
        h.set_snapshot([](auto& s) {
            s.workflow = cc::WorkflowState::Running;
            s.status.state = "Run";
        });
        // The snapshot is set first, so the run begins on a machine that already reports running.
        start_program_run(h.hub);
    }
    // The returned reference points into work.finished_runs, so use it while this object lives and
    // the list is unchanged. The check for exactly one record means finish can be called once for
    // each RunningProgram.
    const history::RunRecord& finish(bool disconnected = false) {
        finish_run(h.hub, disconnected);
        EXPECT_EQ(h.hub.work.finished_runs.size(), 1u);
        return h.hub.work.finished_runs.back().record;
    }
};

// These facts are kept in the run itself, because the loaded program and the open port may already
// be gone when it is recorded, as after a lost port.
TEST(HubRun, StartsWithTheFactsOfTheRun) {
    RunningProgram r;
    ASSERT_TRUE(r.h.hub.run.has_value());
    EXPECT_EQ(r.h.hub.run->program_name, "part");
    EXPECT_EQ(r.h.hub.run->port, "/dev/ttyACM0");
    EXPECT_EQ(r.h.hub.run->machine, "workshop");
    EXPECT_EQ(r.h.hub.run->started_at, r.h.now);
}

// An open port alone does not make a run: there is no program to record it for.
TEST(HubRun, WithoutALoadedProgramNoRunStarts) {
    HubHarness h;
    h.open_port();
    start_program_run(h.hub);
    EXPECT_FALSE(h.hub.run.has_value());
}

// The sender has counted 120 lines, which could pass for a place where the run stopped. The
// completed flag takes precedence, so the record names no line.
TEST(HubRun, ACompletedRunHasNoStoppedLine) {
    RunningProgram r;
    r.h.hub.run->completed = true;
    r.h.set_snapshot([](auto& s) { s.sender.received = 120; });
    const auto& record = r.finish();
    EXPECT_EQ(record.outcome, history::RunOutcome::Completed);
    EXPECT_FALSE(record.stopped_line.has_value());
    EXPECT_FALSE(r.h.hub.run.has_value());
}

// The controller acknowledges a line once it is planned: 120 lines answered
// while the machine executes line 106. The run's samples follow line 106, and
// it stops there, whether the sender still counts at the end (a lost port) or
// has stopped and named its line.
TEST(HubRun, AStoppedRunRecordsTheLineTheMachineExecutes) {
    struct Case {
        const char* name;
        std::uint64_t received, resume_line, stopped_line;
    };
    // In the first case 106 comes from resume_line although received says 120. In the second both
    // are back to 0 and sender.stopped_line is what still holds 106.
    for (const Case& c : {Case{"still counting", 120, 106, 0}, Case{"after the sender's stop", 0, 0, 106}}) {
        RunningProgram r;
        r.h.set_snapshot([](auto& s) {
            s.sender.received = 120;
            s.resume_line = 106;
        });
        record_run_step(r.h.hub, read_controller_snapshot(r.h.hub));
        // Asserted, not just expected, because back() on an empty vector is undefined behaviour.
        ASSERT_FALSE(r.h.hub.run->trace.lines.empty()) << c.name;
        EXPECT_EQ(r.h.hub.run->trace.lines.back().second, 106u) << c.name;
        r.h.set_snapshot([&](auto& s) {
            s.sender.received = c.received;
            s.resume_line = c.resume_line;
            s.sender.stopped_line = c.stopped_line;
        });
        const auto& record = r.finish();
        EXPECT_EQ(record.outcome, history::RunOutcome::Stopped) << c.name;
        EXPECT_EQ(record.stopped_line, std::optional<std::uint64_t>(106)) << c.name;
    }
}

// The outcome rests on a stop having been noted, not on there being a text. Calling set_stop_text
// with no text must therefore still leave a mark on the run.
TEST(HubRun, AnAlarmWithoutTextStillEndsAsAlarm) {
    RunningProgram r;
    set_stop_text(*r.h.hub.run, std::nullopt);
    EXPECT_EQ(r.finish().outcome, history::RunOutcome::Alarm);
}

// Counted from the start, the pause opens at 1000 ms, the run goes on at 5000 and ends at 6000, so
// 4000 of 6000 ms are paused. Had the second record_pause moved the beginning to 1010, the sum
// would be 3990.
TEST(HubRun, PausesAddUpOnceAndResumeClosesThem) {
    RunningProgram r;
    auto& run = *r.h.hub.run;
    r.h.now += 1000;
    record_pause(run, r.h.now, "M0");
    record_pause(run, r.h.now + 10, "M0");  // already paused: nothing new
    EXPECT_EQ(run.trace.pauses.size(), 1u);
    r.h.now += 4000;
    r.h.set_snapshot([](auto& s) { s.status.state = "Run"; });
    // With a run already there, the call closes its pause instead of starting a new run. A new one
    // would lose the pause and the start time, and the duration would come out as 1000.
    start_program_run(r.h.hub);  // the paused run goes on
    EXPECT_FALSE(r.h.hub.run->paused);
    r.h.now += 1000;
    const auto& record = r.finish();
    EXPECT_EQ(record.paused_ms, 4000u);
    EXPECT_EQ(record.duration_ms, 6000u);
}

// Nothing in the run itself says how it ended; the flag passed to finish_run decides the outcome.
TEST(HubRun, ALostPortEndsTheRunDisconnected) {
    RunningProgram r;
    EXPECT_EQ(r.finish(true).outcome, history::RunOutcome::Disconnected);
}

// The estimate arrives after the run has started and still counts, since finish_run reads it at
// the end. 3 seconds become 3000 ms.
TEST(HubRun, TheEstimateGivesTheRunsEstimatedDuration) {
    RunningProgram r;
    r.h.hub.run_estimate.estimate = estimate_of(3, PlannerSettings{});
    EXPECT_EQ(r.finish().estimated_ms, std::optional<std::uint64_t>(3000));
}

// The workflow still says Running, but the machine's own state is Hold. The step goes by that
// state: it marks the run as held and opens a pause without a call to record_pause.
TEST(HubRun, EachRunStepSamplesTheLineAndState) {
    RunningProgram r;
    r.h.now += 500;
    r.h.set_snapshot([](auto& s) {
        s.sender.received = 7;
        s.status.state = "Hold";
    });
    record_run_step(r.h.hub, read_controller_snapshot(r.h.hub));
    EXPECT_TRUE(r.h.hub.run->held);
    EXPECT_TRUE(r.h.hub.run->open_pause_since.has_value());
}

// The run's progress is on disk when the run starts (a server killed the
// moment after finds it), then handed over to be saved once a second at most
// however often the machine reports: each save the run as the history would
// record it had the link gone then.
TEST(HubRun, TheRunsProgressIsOnDiskAtItsStartThenGoesToBeSavedAtMostOnceASecond) {
    HubHarness h;
    h.open_port();
    h.hub.loaded_program = LoadedProgram{"part", json::Value(json::Object{}), h.store_program()};
    std::filesystem::create_directories(h.dir / "history");
    const auto progress_path = h.dir / "history" / "running.json";
    h.hub.run_progress = std::make_shared<history::RunProgressFile>(progress_path);
    h.set_snapshot([](auto& s) {
        s.workflow = cc::WorkflowState::Running;
        s.status.state = "Run";
        s.sender.received = 20;
        s.resume_line = 5;
    });
    start_program_run(h.hub);
    // The save at the start is written to disk directly, so nothing is left in work for others to
    // save.
    EXPECT_FALSE(h.hub.work.run_progress.has_value());
    auto kept = history::read_run_progress(tessaline::testing::read_file(progress_path));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->record.outcome, history::RunOutcome::Disconnected);
    EXPECT_EQ(kept->record.stopped_line, std::optional<std::uint64_t>(5));
    std::uint64_t last_ticket = 1;  // the start's save took the first

    struct Step {
        // Counted from the start of the run, not from the step before.
        std::int64_t after_ms;
        std::uint64_t line;
        bool saved;
    };
    // Four reports a second, each on a new line.
    const std::vector<Step> steps{{250, 6, false}, {500, 7, false}, {750, 8, false}, {1000, 9, true},
                                  {1250, 10, false}, {1999, 11, false}, {2000, 12, true}};
    const auto started = h.now;
    // A save is due once a full 1000 ms have passed since the last one. The step at 1000 is just
    // due; the one at 1999 comes 999 ms after that save and has to wait; the one at 2000 is due
    // again.
    for (const auto& step : steps) {
        h.now = started + step.after_ms;
        h.set_snapshot([&](auto& s) { s.resume_line = step.line; });
        record_run_step(h.hub, read_controller_snapshot(h.hub));
        const auto& save = h.hub.work.run_progress;
        EXPECT_EQ(save.has_value(), step.saved) << step.after_ms << " ms";
        if (!save) continue;
        // Tickets rise from save to save, so two saves of a run can be put in order.
        EXPECT_GT(save->ticket, last_ticket);
        last_ticket = save->ticket;
        EXPECT_EQ(save->run.record.stopped_line, std::optional<std::uint64_t>(step.line));
        EXPECT_EQ(save->run.record.ended_at, h.now);
        EXPECT_EQ(save->run.trace.lines.back().second, step.line);
        // Taken away as the one who saves it would do. Left in place, it would make the next step
        // look saved when it was not.
        h.hub.work.run_progress.reset();
    }
    // The run itself goes on untouched.
    EXPECT_FALSE(h.hub.run->completed);
    EXPECT_EQ(h.hub.run->trace.lines.size(), 8u);
}

// The summary is published on change, so it must hold nothing that moves by itself. A status
// report leaves it equal, while homing counts as manual activity and changes it through
// lastManualActivityAt.
TEST(HubSummary, ChangesOnlyWhenWhatItSaysChanges) {
    HubHarness h;
    const auto closed = hub_state_summary(h.hub);
    // With no port open there is no job and no activity yet, and the machine counts as idle.
    EXPECT_EQ(json::write_value(closed),
              R"({"held":false,"job":null,"jobActive":false,"lastManualActivityAt":null,"machineIdle":true,"protocol":{"minClient":7,"version":7},"status":"ok","version":")" +
                  std::string(kVersion) + R"("})");
    h.open_port();
    // Two summaries taken in a row must be equal; a current time in them, for one, would make each
    // look like a change.
    EXPECT_TRUE(json::equal_by_value(hub_state_summary(h.hub), hub_state_summary(h.hub)));
    const auto idle = hub_state_summary(h.hub);
    hub_command(h.hub, h.command("a", "statusreport"));
    EXPECT_TRUE(json::equal_by_value(idle, hub_state_summary(h.hub)));
    hub_command(h.hub, h.command("a", "homing"));
    const auto after = hub_state_summary(h.hub);
    EXPECT_FALSE(json::equal_by_value(idle, after));
    // The harness's time, written as UTC text with milliseconds.
    EXPECT_EQ(*after.find("lastManualActivityAt"), json::Value("2023-11-14T22:13:20.000Z"));
    h.set_snapshot([](auto& s) {
        s.workflow = cc::WorkflowState::Paused;
        s.status.state = "Hold";
    });
    // A paused job is still active, so the machine is not idle; held follows from the Hold state.
    const auto paused = hub_state_summary(h.hub);
    EXPECT_EQ(*paused.find("jobActive"), json::Value(true));
    EXPECT_EQ(*paused.find("job")->find("paused"), json::Value(true));
    EXPECT_EQ(*paused.find("held"), json::Value(true));
    EXPECT_EQ(*paused.find("machineIdle"), json::Value(false));
}

}  // namespace
}  // namespace tessaline::hub
