/*
 * Drives the status polling by hand with a clock the tests set, so twelve seconds pass without
 * waiting. Controller lines go in through handle_received_line, time moves with at, and the tick,
 * the stall watch or the publishing call then gets that same time. Results are read from the
 * written commands, the emitted events or the log. Controller, clock and record of what was
 * published carry over between calls, so the steps of a test depend on their order.
 */
#include "machine/native/received_lines.hpp"
#include "machine/native/status_poll.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/machine/native/controller_fixture.hpp"

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;

constexpr const char* kIdleReport = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";

// The same published record is handed to the tick and to the publishing call, so later calls can
// tell what has already left; written pairs a command with the time of the tick that produced it.
struct Poll : testing::ControllerFixture {
    PublishedCopies published;
    std::vector<std::pair<std::uint64_t, std::string>> written;

    Poll() { at(0); }
    // Lets the controller report once, then throws away the commands and events this caused, so a
    // test sees just what its own steps bring about.
    void make_ready() {
        handle_received_line(c, kIdleReport, now);
        take_output();
        take_events();
    }
    // Ticks every 250 ms from now up to `until`, answering through `answer`.
    template <typename Answer>
    void tick_until(std::uint64_t until, Answer answer) {
        // Starts at the current time, not one tick after it, so a second call ticks again where
        // the first one stopped: tick_until(0) followed by tick_until(250) runs ticks at 0, 0 and
        // 250.
        for (std::uint64_t t = now.monotonic_ms; t <= until; t += kStatusTickMs) {
            at(t);
            status_tick(c, published, now);
            for (auto& text : take_output()) {
                written.emplace_back(t, text);
                // The clock still stands at t here, so an answer given now arrives before the next
                // tick looks for it.
                answer(text);
            }
        }
    }
    void tick_until(std::uint64_t until) {
        tick_until(until, [](const std::string&) {});
    }
    std::vector<std::uint64_t> times_of(std::string_view text) const {
        std::vector<std::uint64_t> times;
        for (const auto& [t, each] : written) {
            if (each == text) times.push_back(t);
        }
        return times;
    }
};

TEST(StatusPoll, AControllerThatNeverAnswersIsAskedAgainEveryFiveSeconds) {
    Poll p;
    p.make_ready();
    p.tick_until(12'000);
    EXPECT_EQ(p.times_of("?"), (std::vector<std::uint64_t>{0, 5000, 10'000}));
}

TEST(StatusPoll, AControllerThatAnswersIsAskedEveryTick) {
    Poll p;
    p.make_ready();
    p.tick_until(1000, [&](const std::string& text) {
        if (text == "?") handle_received_line(p.c, kIdleReport, p.now);
    });
    EXPECT_EQ(p.times_of("?"), (std::vector<std::uint64_t>{0, 250, 500, 750, 1000}));
}

TEST(StatusPoll, ASilentControllerIsAskedEveryTwoSecondsUntilItGreets) {
    // Without make_ready no report has been read, so this is the slower poll from before the
    // greeting.
    Poll p;
    p.tick_until(7000);
    auto asked = p.times_of("?");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], 2000u);
    // Just the smallest gap is fixed: 2000, 4000, 6000 would pass, and so would 2000, 4250, 6500.
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 2000u);
    EXPECT_TRUE(p.times_of("$G\n").empty());
}

TEST(StatusPoll, ALostParserStateAnswerBlocksTheNextUntilIdleForTenSeconds) {
    Poll p;
    p.make_ready();
    // Status questions are answered while "$G" is not, so the controller keeps reporting Idle with
    // the parser state answer outstanding.
    p.tick_until(12'000, [&](const std::string& text) {
        if (text == "?") handle_received_line(p.c, kIdleReport, p.now);
    });
    EXPECT_EQ(p.times_of("$G\n"), (std::vector<std::uint64_t>{0, 10'000}));
}

TEST(StatusPoll, AnAnsweredParserStateIsAskedEveryHalfSecond) {
    Poll p;
    p.make_ready();
    p.tick_until(1500, [&](const std::string& text) {
        if (text == "?") handle_received_line(p.c, kIdleReport, p.now);
        if (text == "$G\n") {
            handle_received_line(p.c, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", p.now);
            handle_received_line(p.c, "ok", p.now);
        }
    });
    EXPECT_EQ(p.times_of("$G\n"), (std::vector<std::uint64_t>{0, 500, 1000, 1500}));
}

// grblHAL answers a "$" line "error:8" unless Idle, and the line ends its
// error state; GRBL 1.1h answers "$G" in any state.
TEST(StatusPoll, GrblHalIsAskedForItsParserStateOnlyWhileIdleAndNoRunStreams) {
    struct Case {
        const char* name;
        cc::FirmwareFamily family;
        const char* report;
        cc::WorkflowState workflow;
        bool asked;
    };
    // The fourth row sets the two conditions apart: the machine reports Idle, yet the paused run
    // alone keeps the question back.
    const Case cases[] = {
        {"grblHAL idle", cc::FirmwareFamily::grblHAL, kIdleReport, cc::WorkflowState::Idle, true},
        {"grblHAL jogging", cc::FirmwareFamily::grblHAL, "<Jog|MPos:0.000,0.000,0.000|FS:0,0>", cc::WorkflowState::Idle, false},
        {"grblHAL running a program", cc::FirmwareFamily::grblHAL, "<Run|MPos:0.000,0.000,0.000|FS:0,0>", cc::WorkflowState::Running, false},
        {"grblHAL idle behind a paused run", cc::FirmwareFamily::grblHAL, kIdleReport, cc::WorkflowState::Paused, false},
        {"Grbl running a program", cc::FirmwareFamily::Grbl, "<Run|MPos:0.000,0.000,0.000|FS:0,0>", cc::WorkflowState::Running, true},
    };
    for (const Case& c : cases) {
        Poll p;
        p.c.family = c.family;
        // Takes the place of make_ready, since the first report must already show the state of
        // this case. The family is set before it is read, and the output is cleared after it, so a
        // "$G" found below was written by the ticks.
        handle_received_line(p.c, c.report, p.now);
        p.take_output();
        p.c.workflow = c.workflow;
        p.tick_until(1000, [&](const std::string& text) {
            if (text == "?") handle_received_line(p.c, c.report, p.now);
        });
        EXPECT_EQ(!p.times_of("$G\n").empty(), c.asked) << c.name;
    }
}

// A running program is watched from one tick to the next: the machine's
// position and the acknowledged lines are its progress.
TEST(StatusPoll, ARunWithoutProgressIsWarnedOfOnceAndItsGoingOnIsTold) {
    struct Case {
        const char* name;
        const char* report;
        std::uint64_t quiet_ms;  // how long nothing moves
        std::vector<std::string> logged;
    };
    const std::string warned =
        "WARN part.nc: the machine has neither moved nor acknowledged a line for 30 s (Run, 0 of 0 lines acknowledged)";
    const Case cases[] = {
        {"stalled", "<Run|MPos:1.000,0.000,0.000|FS:0,0>", 40'000, {warned, "INFO part.nc: the machine goes on"}},
        {"quiet for less", "<Run|MPos:1.000,0.000,0.000|FS:0,0>", 29'000, {}},
        {"held", "<Hold:0|MPos:1.000,0.000,0.000|FS:0,0>", 40'000, {}},
    };
    for (const Case& c : cases) {
        tessaline::testing::LogCapture log("tessaline_core::native::hub::jobs");
        Poll p;
        p.c.sender.name = "part.nc";
        p.c.sender.source = cc::ProgramSourceHandle{};
        p.c.workflow = cc::WorkflowState::Running;
        handle_received_line(p.c, c.report, p.now);
        // Carries progress from one call to the next, so one watch must serve the whole case; a
        // new one per tick could not add up the 30 s.
        RunStallWatch watch;
        // The first call is at 1000. With 29 000 ms of quiet the last one is at 30 000, short of
        // the limit; with 40 000 ms the calls run on to 41 000, and the further ten seconds must
        // not bring a second warning.
        for (std::uint64_t t = 0; t <= c.quiet_ms; t += kStatusTickMs) {
            p.at(1000 + t);
            watch_run_stall(p.c, watch, p.now);
        }
        // The position moves from 1.000 to 2.000. Going on is logged just where a warning came
        // before, so the other two cases stay silent.
        handle_received_line(p.c, "<Run|MPos:2.000,0.000,0.000|FS:0,0>", p.now);
        watch_run_stall(p.c, watch, p.now);
        EXPECT_EQ(log.lines(), c.logged) << c.name;
    }
}

// Left to the tick, a change waits out the quarter second of the report the
// tick asked for, which carries it, and leaves at the next tick when that
// report does not come; reports read meanwhile make one event, of the last.
TEST(StatusPoll, AChangeLeftToTheTickLeavesOnceByTheNextTick) {
    Poll p;
    p.make_ready();
    p.tick_until(0);
    EXPECT_TRUE(p.take_events_of<cc::event::StateChanged>().empty());
    // Ticks at 0 again and then at 250 with no report in between, so the change leaves at the
    // later one.
    p.tick_until(250);
    EXPECT_EQ(p.take_events_of<cc::event::StateChanged>().size(), 1u);
    p.tick_until(750);
    EXPECT_TRUE(p.take_events_of<cc::event::StateChanged>().empty());
    handle_received_line(p.c, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", p.now);
    handle_received_line(p.c, "<Run|MPos:2.000,0.000,0.000|FS:100,0>", p.now);
    p.tick_until(1000);
    auto changed = p.take_events_of<cc::event::StateChanged>();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state->status.state, "Run");
    EXPECT_EQ(changed[0].state->status.machine_position, (std::vector<std::string>{"2.000", "0.000", "0.000"}));
}

TEST(StatusPoll, ParserStateChangesAloneAreEmitted) {
    Poll p;
    p.make_ready();
    p.tick_until(0);
    p.take_events();
    handle_received_line(p.c, "[GC:G1 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]", p.now);
    p.tick_until(250);
    EXPECT_EQ(p.take_events_of<cc::event::StateChanged>().size(), 1u);
}

// A change read by the loop: when its state event leaves, given when the
// last one left. None: no event at all.
struct StateSlotCase {
    const char* name;
    std::uint64_t last_event_at;
    std::uint64_t report_at;
    const char* report;
    std::optional<std::uint64_t> leaves_at;
};

class StateSlot : public ::testing::TestWithParam<StateSlotCase> {};

TEST_P(StateSlot, AChangeLeavesWhenReadUnlessTheLastEventLeftInTheSameQuarterSecond) {
    const auto& param = GetParam();
    Poll p;
    p.make_ready();
    p.at(param.last_event_at);
    // Sends the ready state and so fixes the time of the last event, from which the rest of the
    // case is judged.
    publish_state_change(p.c, p.published, p.now);
    ASSERT_EQ(p.take_events_of<cc::event::StateChanged>().size(), 1u);

    p.at(param.report_at);
    handle_received_line(p.c, param.report, p.now);
    p.take_events();
    publish_state_change(p.c, p.published, p.now);
    std::optional<std::uint64_t> left;
    if (!p.take_events_of<cc::event::StateChanged>().empty()) left = param.report_at;
    // A change held back sets state_due. For a report at 1249 after an event at 1000 the slot is
    // 1250: the call at 1249 must send nothing, the one at 1250 must send.
    if (!left && p.published.state_due) {
        // Nothing leaves before its slot, then it does.
        p.at(*p.published.state_due - 1);
        publish_state_change(p.c, p.published, p.now);
        EXPECT_TRUE(p.take_events_of<cc::event::StateChanged>().empty());
        p.at(*p.published.state_due);
        publish_state_change(p.c, p.published, p.now);
        if (!p.take_events_of<cc::event::StateChanged>().empty()) left = p.now.monotonic_ms;
    }
    EXPECT_EQ(left, param.leaves_at);
    EXPECT_FALSE(p.published.state_due);
}

// Slots are fixed quarter seconds of the clock, not 250 ms counted from the last event. 1000 and
// 1249 share a quarter, so that change waits for 1250; 1240 and 1260 lie in different ones, so
// that change leaves after just 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Reports, StateSlot,
    ::testing::Values(StateSlotCase{"ATickAfterTheLastEvent", 1000, 1250, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", 1250},
                      StateSlotCase{"LongAfterTheLastEvent", 1000, 9000, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", 9000},
                      StateSlotCase{"LateInTheSameQuarterSecond", 1000, 1249, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", 1250},
                      StateSlotCase{"RightAfterTheLastEvent", 1000, 1001, "<Hold:0|MPos:1.000,0.000,0.000|FS:0,0>", 1250},
                      // A late answer to one tick's "?" does not hold back the next.
                      StateSlotCase{"EarlyInTheNextQuarterSecond", 1240, 1260, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", 1260},
                      StateSlotCase{"UnchangedReport", 1000, 1100, kIdleReport, std::nullopt},
                      StateSlotCase{"ParserStateOnly", 1000, 1300, "[GC:G1 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]", 1300}),
    [](const ::testing::TestParamInfo<StateSlotCase>& info) { return std::string(info.param.name); });

TEST(StatusPoll, AChangeUndoneBeforeItsSlotSendsNothing) {
    Poll p;
    p.make_ready();
    p.at(1000);
    publish_state_change(p.c, p.published, p.now);
    p.take_events();
    p.at(1050);
    handle_received_line(p.c, "<Run|MPos:1.000,0.000,0.000|FS:100,0>", p.now);
    // The event at 1000 used up this quarter second, so the change is left waiting for 1250.
    publish_state_change(p.c, p.published, p.now);
    p.at(1100);
    handle_received_line(p.c, kIdleReport, p.now);
    // The state again equals the one last sent, so the waiting event is cancelled. What counts is
    // the state that was sent, not the Run report read in between.
    publish_state_change(p.c, p.published, p.now);
    EXPECT_FALSE(p.published.state_due);
    p.at(1250);
    publish_state_change(p.c, p.published, p.now);
    EXPECT_TRUE(p.take_events_of<cc::event::StateChanged>().empty());
}

}  // namespace
}  // namespace tessaline::machine
