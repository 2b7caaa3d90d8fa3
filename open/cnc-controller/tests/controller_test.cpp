#include "cnc/controller/controller.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using testing::events_of;
using testing::Harness;
using testing::program;

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text += static_cast<char>(v);
    return text;
}

TEST(SendCommandText, RealtimeCharactersAreSingleBytesAndEverythingElseOneLine) {
    struct Case {
        std::string text;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"?", {"?"}},
        {"!", {"!"}},
        {"~", {"~"}},
        {bytes({0x18}), {bytes({0x18})}},
        {"$H", {"$H\n"}},
        {"!!", {"!!\n"}},
        {"??", {"??\n"}},
        // U+0085 (jog cancel) given as text goes out as the one byte 0x85.
        {"\xC2\x85", {bytes({0x85})}},
        {"\xC2\x9E", {bytes({0x9E})}},
        // A line that merely holds such a character is an ordinary line.
        {"G0 X1 \xC2\x85", {"G0 X1 \xC2\x85\n"}},
        {"\xC2\x85\xC2\x85", {"\xC2\x85\xC2\x85\n"}},
        // U+0100 is not a real-time command.
        {"\xC4\x80", {"\xC4\x80\n"}},
    };
    for (const auto& c : cases) {
        Harness h;
        ASSERT_TRUE(send_command_text(h.c, c.text).has_value());
        EXPECT_EQ(h.take_output(), c.written) << ::testing::PrintToString(c.text);
    }
}

TEST(SendCommandText, RefusesTextHoldingALineBreak) {
    for (std::string text : {"$H\n$X", "G0\rX1", "\n", "$X\n"}) {
        Harness h;
        auto sent = send_command_text(h.c, text);
        ASSERT_FALSE(sent.has_value()) << text;
        EXPECT_NE(sent.error().find("line break"), std::string::npos);
        EXPECT_TRUE(h.take_output().empty());
    }
}

TEST(WriteBytes, SetsTheClientQueryFlagsAndWritesUnchanged) {
    Harness h;
    write_bytes(h.c, std::string_view(" ?\r\n"));
    EXPECT_TRUE(h.c.poll.client_status_query);
    EXPECT_FALSE(h.c.poll.client_parser_query);
    write_bytes(h.c, std::string_view("$G\n"));
    EXPECT_TRUE(h.c.poll.client_parser_query);
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{" ?\r\n", "$G\n"}));
    auto written = events_of<event::DataWritten>(h.c.events);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].origin, WriteOrigin::Client);
}

TEST(QueueOutput, DiscardsBytesWhileInactiveAndTracksReportInches) {
    Harness h;
    h.c.link_ended();
    queue_output(h.c, std::string_view("G0\n"), WriteOrigin::Feeder);
    EXPECT_TRUE(h.c.output.empty());
    EXPECT_TRUE(h.c.events.empty());
    h.c.link_started(h.now);
    queue_output(h.c, std::string_view("$13=1\n"), WriteOrigin::Feeder);
    EXPECT_EQ(setting_value(h.c.machine.settings, "$13"), "1");
    EXPECT_EQ(h.c.output.size(), 1u);
}

// A link's end, as the machine I/O thread leaves the controller when its
// port closes: a probing run is told it ended, the hold and jog checks are
// dropped while the unlock window and a stop's settling stay, nothing is
// queued any more, and the next link waits for the controller to speak and
// asks its settings again.
TEST(ControllerLink, EndForgetsTheLinkAndTheNextStartsOver) {
    Harness h;
    h.become_ready("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    ASSERT_TRUE(h.c.ready_seen());
    ASSERT_TRUE(h.c.initial_queries_sent());
    h.take_events();
    h.c.probing = ProbingSequence{{true, 4}, {ProbePoint{1, 2, 3, true}}};
    h.c.deadlines = Deadlines{11, 12, 13, 14, {}};

    h.c.link_ended();
    EXPECT_FALSE(h.c.active());
    EXPECT_FALSE(h.c.ready_seen());
    EXPECT_FALSE(h.c.initial_queries_sent());
    EXPECT_FALSE(h.c.probing);
    auto events = h.take_events();
    ASSERT_EQ(events.size(), 1u);
    auto finished = events_of<event::ProbingFinished>(events);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "The machine was disconnected.");
    EXPECT_EQ(finished[0].reply, (ReplyTo{true, 4}));
    ASSERT_EQ(finished[0].positions.size(), 1u);
    EXPECT_EQ(finished[0].positions[0].z, 3);
    EXPECT_EQ(h.c.deadlines.unlock_window, 11u);
    EXPECT_FALSE(h.c.deadlines.hold_check);
    EXPECT_FALSE(h.c.deadlines.jog_check);
    EXPECT_EQ(h.c.deadlines.stop_settle, 14u);
    EXPECT_TRUE(h.c.output.empty());
    queue_output(h.c, std::string_view("G0\n"), WriteOrigin::Client);
    EXPECT_TRUE(h.c.output.empty());

    h.c.link_started(h.now);
    EXPECT_TRUE(h.c.active());
    EXPECT_TRUE(h.c.events.empty());
    h.receive("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    EXPECT_TRUE(h.c.ready_seen());
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"$$\n"}));
}

// A link's start leaves nothing of a run from before it: the run stops and
// its program is unloaded.
TEST(ControllerLink, StartStopsTheRunAndUnloadsItsProgram) {
    Harness h;
    h.become_ready("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\n")});
    h.handle(command::StartProgram{});
    ASSERT_EQ(h.c.workflow, WorkflowState::Running);
    h.c.link_ended();
    h.take_events();

    h.c.link_started(h.now);
    EXPECT_EQ(h.c.workflow, WorkflowState::Idle);
    EXPECT_FALSE(h.c.sender.loaded());
    auto events = h.take_events();
    EXPECT_EQ(events_of<event::WorkflowChanged>(events).size(), 1u);
    EXPECT_EQ(events_of<event::ProgramUnloaded>(events).size(), 1u);

    // Without a run or a program it changes nothing but the link.
    h.c.link_ended();
    h.take_events();
    h.c.link_started(h.now);
    EXPECT_TRUE(h.c.events.empty());
    EXPECT_TRUE(h.c.active());
}

TEST(SendRealtime, WritesTheByteOfEachKind) {
    struct Case {
        RealtimeKind kind;
        std::uint8_t step;
        std::string written;  // empty: nothing
    };
    const std::vector<Case> cases = {
        {RealtimeKind::StatusReport, 9, "?"},
        {RealtimeKind::FeedHold, 0, "!"},
        {RealtimeKind::CycleStart, 0, "~"},
        {RealtimeKind::SoftReset, 0, bytes({0x18})},
        {RealtimeKind::JogCancel, 0, bytes({0x85})},
        {RealtimeKind::FeedOverride, 0, bytes({0x90})},
        {RealtimeKind::FeedOverride, 15, bytes({0x9F})},
        {RealtimeKind::FeedOverride, 16, ""},
        {RealtimeKind::SpindleOverride, 0, bytes({0x99})},
        {RealtimeKind::SpindleOverride, 6, bytes({0x9F})},
        {RealtimeKind::SpindleOverride, 7, ""},
        {RealtimeKind::RapidOverride, 0, bytes({0x95})},
        {RealtimeKind::RapidOverride, 2, bytes({0x97})},
        {RealtimeKind::RapidOverride, 3, ""},
    };
    for (const auto& c : cases) {
        Harness h;
        send_realtime(h.c, c.kind, c.step);
        auto out = h.take_output();
        if (c.written.empty()) {
            EXPECT_TRUE(out.empty()) << int(c.kind) << " " << int(c.step);
        } else {
            EXPECT_EQ(out, std::vector<std::string>{c.written}) << int(c.kind) << " " << int(c.step);
        }
    }
}

TEST(Workflow, PauseWithM6EmitsItsEventsInOrder) {
    Harness h;
    h.c.workflow = WorkflowState::Running;
    pause_workflow(h.c, HoldReason{"M6", "Change tool", false});
    auto events = h.take_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<event::WorkflowChanged>(events[0]).state, WorkflowState::Paused);
    EXPECT_EQ(std::get<event::HoldReasonChanged>(events[1]).reason, (HoldReason{"M6", "Change tool", false}));
    EXPECT_EQ(std::get<event::ProgramPaused>(events[2]).code, "M6");
    auto progress = std::get<event::RunProgress>(events[3]);
    EXPECT_TRUE(progress.paused);
    EXPECT_EQ(h.c.sender.hold_reason, (HoldReason{"M6", "Change tool", false}));
    // Not running: nothing happens.
    pause_workflow(h.c, HoldReason{"M0", "", false});
    EXPECT_TRUE(h.c.events.empty());
}

TEST(Workflow, ReadyOnlyOnceAndSettingsAskedOnce) {
    Harness h;
    h.c.poll.status_outstanding = true;
    on_controller_ready(h.c);
    EXPECT_EQ(events_of<event::Ready>(h.c.events).size(), 1u);
    EXPECT_FALSE(h.c.poll.status_outstanding);
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$$\n"});
    h.take_events();
    on_controller_ready(h.c);
    EXPECT_TRUE(h.c.events.empty());
    EXPECT_TRUE(h.c.output.empty());
}

TEST(Workflow, FinishProbingWithoutSequenceEmitsNothing) {
    Harness h;
    finish_probing(h.c, std::string("Stopped."));
    EXPECT_TRUE(h.c.events.empty());
}

TEST(Deadlines, UnlockWindowRunsUnlockOnlyForAGreetingInsideIt) {
    struct Case {
        std::uint64_t after;
        bool unlocks;
    };
    for (const auto& c : std::vector<Case>{{4999, true}, {5000, false}, {5001, false}}) {
        Harness h;
        h.handle(command::ResetAndUnlock{});
        EXPECT_EQ(h.take_output(), std::vector<std::string>{bytes({0x18})});
        h.now.monotonic_ms += c.after;
        run_due_deadlines(h.c, h.now.monotonic_ms);
        h.receive("Grbl 1.1h ['$' for help]");
        auto out = h.take_output();
        std::vector<std::string> expected = c.unlocks ? std::vector<std::string>{"$X\n", "$$\n"}
                                                      : std::vector<std::string>{"$$\n"};
        EXPECT_EQ(out, expected) << c.after;
    }
}

TEST(Deadlines, EarliestArmedIsReported) {
    Harness h;
    EXPECT_EQ(run_due_deadlines(h.c, h.now.monotonic_ms), std::nullopt);
    h.handle(command::StopJog{});
    h.handle(command::StopProgram{true});
    EXPECT_EQ(run_due_deadlines(h.c, h.now.monotonic_ms), h.now.monotonic_ms + 500);
}

TEST(Deadlines, HoldCheckResetsOnlyAMachineStillHolding) {
    struct Case {
        std::string state_before;
        std::string state_at_check;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"Run", "Hold", {"!", bytes({0x18})}},
        {"Run", "Idle", {"!"}},
        {"Idle", "Hold", {bytes({0x18})}},
        {"Idle", "Idle", {}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.receive("<" + c.state_before + "|MPos:0.000,0.000,0.000>");
        h.take_output();
        h.handle(command::StopProgram{true});
        h.advance(499);
        h.receive("<" + c.state_at_check + "|MPos:0.000,0.000,0.000>");
        h.advance(1);
        EXPECT_EQ(h.take_output(), c.written) << c.state_before << " " << c.state_at_check;
        EXPECT_FALSE(h.c.deadlines.hold_check);
    }
}

TEST(Deadlines, StopJogCancelsThenResetsAMachineStillJogging) {
    for (bool still_jogging : {true, false}) {
        Harness h;
        h.receive("<Jog|MPos:0.000,0.000,0.000>");
        h.take_output();
        h.handle(command::StartJog{{{'X', 1}, {'Y', -1}}, 500, false});
        EXPECT_EQ(h.take_output(), std::vector<std::string>{"$J=G21 G91 X9999.0000 Y-9999.0000 F500.000\n"});
        h.handle(command::StopJog{});
        EXPECT_EQ(h.take_output(), std::vector<std::string>{bytes({0x85})});
        if (!still_jogging) h.receive("<Idle|MPos:1.000,0.000,0.000>");
        h.advance(799);
        EXPECT_TRUE(h.take_output().empty());
        h.advance(1);
        auto expected = still_jogging ? std::vector<std::string>{bytes({0x18})} : std::vector<std::string>{};
        EXPECT_EQ(h.take_output(), expected);
    }
}

// A run of five moves with `before` answered and the report `report` read
// while the rest was in flight.
void run_into(Harness& h, std::string_view program_text, int answered_before, std::string_view report, int answered_after) {
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program(std::string(program_text))});
    h.handle(command::StartProgram{});
    h.take_output();
    for (int i = 0; i < answered_before; ++i) h.receive("ok");
    h.receive(report);
    for (int i = 0; i < answered_after; ++i) h.receive("ok");
    h.take_events();
}

constexpr std::string_view kFiveMoves = "G1 X10 F100\nG1 X20\nG1 X30\nG1 X40\nG1 X50\n";

// A board that restarts by itself under a run (its power cut, its reset
// button, a watchdog) never answers the lines it held: the run ends at once,
// lost, at the line the last report before the restart placed the machine
// on; the restarted machine's reports do not move it.
TEST(ControllerRestart, AGreetingNoResetOfOursCausedEndsTheRunWhereTheLastReportPlacedIt) {
    struct Case {
        const char* name;
        std::string_view program;
        int before;
        std::string_view report;
        int after;
        std::uint64_t line;
    };
    const Case cases[] = {
        {"moving", kFiveMoves, 2, "<Run|MPos:15.000,0.000,0.000>", 2, 2},
        // Idle in a dwell says nothing of the lines answered after it.
        {"in a dwell", "G1 X10 F100\nG4 P5\nG1 X20\nG1 X30\nG1 X40\n", 1, "<Idle|MPos:10.000,0.000,0.000>", 3, 2},
    };
    for (const auto& c : cases) {
        Harness h;
        h.c.homing.homed = true;
        run_into(h, c.program, c.before, c.report, c.after);
        h.receive("Grbl 1.1h ['$' for help]");
        const auto restarted = events_of<event::ControllerRestarted>(h.c.events);
        ASSERT_EQ(restarted.size(), 1u) << c.name;
        EXPECT_TRUE(restarted[0].run_ended) << c.name;
        EXPECT_FALSE(restarted[0].first_on_link) << c.name;
        EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u) << c.name;
        EXPECT_EQ(h.c.workflow, WorkflowState::Idle) << c.name;
        EXPECT_FALSE(h.c.homing.homed) << c.name;
        EXPECT_EQ(h.c.sender.stopped_line, c.line) << c.name;
        h.receive("<Idle|MPos:0.000,0.000,0.000>");
        EXPECT_EQ(h.c.sender.stopped_line, c.line) << c.name;
        EXPECT_TRUE(events_of<event::ProgramCompleted>(h.c.events).empty()) << c.name;
    }
}

// The greeting that answers a reset of ours is no restart of the board's
// own; one that comes long after it is.
TEST(ControllerRestart, TheGreetingAfterOurOwnResetIsNoRestart) {
    for (const std::uint64_t after : {10u, 3000u}) {
        Harness h;
        run_into(h, kFiveMoves, 2, "<Run|MPos:15.000,0.000,0.000>", 0);
        write_bytes(h.c, std::vector<std::uint8_t>{0x18});
        h.advance(1);  // the grace runs from the first deadline check after the write
        h.advance(after);
        h.receive("Grbl 1.1h ['$' for help]");
        EXPECT_EQ(events_of<event::ControllerRestarted>(h.c.events).size(), after >= 3000 ? 1u : 0u) << after;
    }
    // The board's first words on a link are its boot, with nothing to end.
    Harness fresh;
    fresh.receive("Grbl 1.1h ['$' for help]");
    const auto restarted = events_of<event::ControllerRestarted>(fresh.c.events);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_TRUE(restarted[0].first_on_link);
    EXPECT_FALSE(restarted[0].run_ended);
}

}  // namespace
}  // namespace cnc::controller
