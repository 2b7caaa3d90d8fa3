#include "cnc/controller/sender.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using tessaline::testing::MemorySource;
using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;
using testing::program;

TEST(CharacterCounting, WindowIsStrictlyBelowTheCapacity) {
    CharacterCounting flow;
    EXPECT_TRUE(flow.can_send(119));   // 118 characters and a newline
    EXPECT_FALSE(flow.can_send(120));  // 119 and a newline
    flow.push(50);
    flow.push(30);
    EXPECT_EQ(flow.in_flight_bytes(), 80u);
    EXPECT_TRUE(flow.can_send(39));
    EXPECT_FALSE(flow.can_send(40));
    flow.pop_oldest();
    EXPECT_EQ(flow.in_flight_bytes(), 30u);
    flow.clear();
    flow.pop_oldest();
    EXPECT_EQ(flow.in_flight_bytes(), 0u);
    EXPECT_EQ(flow.capacity(), 120u);
}

TEST(CharacterCounting, ReceiveBufferReportsOnlyGrowTheCapacityWhenNothingIsInFlight) {
    struct Case {
        std::uint64_t in_flight;
        std::uint64_t rx;
        std::uint64_t capacity;
    };
    for (const auto& c : std::vector<Case>{{0, 128, 120}, {0, 1024, 1016}, {10, 1024, 120}, {0, 5, 120}}) {
        CharacterCounting flow;
        if (c.in_flight) flow.push(c.in_flight);
        flow.on_rx_buffer_report(c.rx);
        EXPECT_EQ(flow.capacity(), c.capacity) << c.rx;
    }
    CharacterCounting flow;
    flow.on_rx_buffer_report(1024);
    flow.on_rx_buffer_report(200);
    EXPECT_EQ(flow.capacity(), 1016u);
}

TEST(AxisWords, FoundOutsideComments) {
    struct Case {
        std::string line;
        bool motion;
    };
    for (const auto& c : std::vector<Case>{{"G0 X 5", true},
                                           {"G1 x-1", true},
                                           {"G1 A.5", true},
                                           {"G1 Z+2", true},
                                           {"(X5) G4 P1", false},
                                           {"G1 X", false},
                                           {"G1 X;5", false},
                                           {"G1 X\v5", false},
                                           {"G4 P1 (note) Y2", true},
                                           {"G4 (unclosed X5", true},
                                           {"G4 (unclosed ; X5", false},
                                           {"M3 S1000", false}}) {
        EXPECT_EQ(line_has_axis_word(c.line), c.motion) << c.line;
    }
}

TEST(SenderLoad, CountsNonBlankLinesAndTheClosingWait) {
    struct Case {
        std::string text;
        std::uint64_t total;
    };
    for (const auto& c : std::vector<Case>{{"G0 X1\n\nG1 Y2 (note)", 3}, {"G0 X1\r\nG1 Y2\r\n", 3}, {"", 1}, {"\n \t\n", 1}}) {
        Sender sender;
        ASSERT_TRUE(sender_load(sender, "p.nc", program(c.text, 77)).has_value());
        EXPECT_EQ(sender.total, c.total) << c.text;
        EXPECT_EQ(sender_status(sender).size, 77u);
    }
    Sender sender;
    ASSERT_TRUE(sender_load(sender, "a", program("G0 X1\n")).has_value());
    MemorySource failing("G0");
    failing.fail_open();
    EXPECT_FALSE(sender_load(sender, "b", ProgramSourceHandle{failing.opener(), 1}).has_value());
    EXPECT_EQ(sender.name, "a");
}

TEST(SenderLines, ReadsAgainOnlyWhenGoingBack) {
    MemorySource source("A1\n\nA2\nA3\n");
    Sender sender;
    ASSERT_TRUE(sender_load(sender, "p", ProgramSourceHandle{source.opener(), 0}).has_value());
    int opens = source.opens();
    EXPECT_EQ(sender_read_program_line(sender, 0), "A1");
    EXPECT_EQ(sender_read_program_line(sender, 1), "A2");
    EXPECT_EQ(sender_read_program_line(sender, 2), "A3");
    EXPECT_EQ(source.opens(), opens + 1);
    EXPECT_EQ(sender_read_program_line(sender, 3), "%wait ; Wait for the planner to empty");
    EXPECT_EQ(sender_read_program_line(sender, 1), "A2");
    EXPECT_EQ(source.opens(), opens + 2);
    auto beyond = sender_read_program_line(sender, 9);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "the program is shorter than loaded");
    Sender empty;
    EXPECT_EQ(sender_read_program_line(empty, 0).error().message, "no program is loaded");
}

TEST(StartBlock, AcceptanceAndPositions) {
    Sender sender;
    EXPECT_FALSE(sender_set_start_block(sender, 3, {"G0"}));
    // 200 program lines, the closing wait included.
    std::string text;
    for (int i = 1; i < 200; ++i) text += "G1 X" + std::to_string(i) + "\n";
    ASSERT_TRUE(sender_load(sender, "p", program(text)).has_value());
    ASSERT_EQ(sender.total, 200u);
    EXPECT_TRUE(sender_set_start_block(sender, 1, {"G0"}));
    EXPECT_FALSE(sender.staged_block);
    EXPECT_TRUE(sender_set_start_block(sender, 200, {}));
    EXPECT_FALSE(sender_set_start_block(sender, 201, {}));
    ASSERT_TRUE(sender_set_start_block(sender, 100, {"G21", " ", "G90", "G0 X99"}));
    EXPECT_EQ(sender.staged_block->lines, (std::vector<std::string>{"G21", "G90", "G0 X99"}));
    EXPECT_EQ(sender_status(sender).start_line, 100u);
    sender_activate_start_block(sender);
    EXPECT_EQ(sender.sent, 99u);
    EXPECT_EQ(sender_status(sender).sent, 99u);
    EXPECT_EQ(sender_total_lines(sender), 203u);
    for (int i = 0; i < 5; ++i) {
        auto line = sender_next_line(sender);
        ASSERT_TRUE(line.has_value());
        std::vector<std::string> expected = {"G21", "G90", "G0 X99", "G1 X100", "G1 X101"};
        EXPECT_EQ(*line, expected[i]);
        sender_count_sent(sender);
    }
    EXPECT_EQ(sender.sent, 104u);
    EXPECT_EQ(sender_status(sender).sent, 101u);
}

TEST(ResumeLine, FromAcknowledgedMotionLines) {
    Sender sender;
    ASSERT_TRUE(sender_load(sender, "p", program("G0 X1\nM3\nG1 X2\nG1 X3\nG4 P1\nG1 X4\n")).has_value());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(sender_next_line(sender).has_value());
        sender_count_sent(sender);
    }
    sender.received = 5;
    EXPECT_EQ(sender_resume_line(sender, 0), 5u);
    EXPECT_EQ(sender_resume_line(sender, 1), 4u);  // G1 X3, the newest acknowledged motion line
    EXPECT_EQ(sender_resume_line(sender, 2), 3u);
    EXPECT_EQ(sender_resume_line(sender, 3), 1u);  // line 1 is never counted: it is the start
    EXPECT_EQ(sender_resume_line(sender, 9), 1u);
    sender_stop(sender, 1);
    EXPECT_EQ(sender.stopped_line, 4u);
    EXPECT_EQ(sender.sent, 0u);
    EXPECT_EQ(sender.received, 0u);
}

// Streams a program through the controller against the fake machine.
struct Streaming : ::testing::Test {
    Harness h;
    FakeGrbl grbl{h};

    void load(std::string text) {
        h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
        h.take_events();
    }
};

TEST_F(Streaming, FillsTheWindowThenOneLinePerOk) {
    // Lines of 20 bytes with their newline: 5 fit below 120, the 6th does not.
    std::string text;
    for (int i = 0; i < 10; ++i) text += "G1 X10.000 Y20.000" + std::to_string(i) + "\n";
    load(text);
    h.handle(command::StartProgram{});
    auto first = h.take_output();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0], "G1 X10.000 Y20.0000\n");
    EXPECT_EQ(h.c.flow_control->in_flight_bytes(), 5u * 20);
    for (const auto& block : first) h.c.output.push_back({block.begin(), block.end()});
    grbl.take_output();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(grbl.step());
        EXPECT_EQ(h.c.output.size(), 1u) << "one line per ok";
        grbl.take_output();
    }
    grbl.run();
    EXPECT_LE(grbl.max_rx, 119u);
    ASSERT_EQ(grbl.lines.size(), 11u);
    EXPECT_EQ(grbl.lines.back(), "G4 P0.5");  // the closing wait's dwell
    EXPECT_EQ(h.c.sender.received, 11u);
    EXPECT_TRUE(h.c.poll.program_finished);
    EXPECT_NE(h.c.sender.finish_time, 0u);
}

// An open safety door stops the machine mid-run until it is closed and the
// run goes on: the run is held while the door is open, whatever the sender
// itself holds for, and only then.
TEST_F(Streaming, AnOpenSafetyDoorHoldsTheRun) {
    load("G1 X10 F100\nG1 X20\n");
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::StartProgram{});
    h.receive("<Run|MPos:2.000,0.000,0.000>");
    EXPECT_FALSE(sender_status(h.c.sender).hold);
    h.receive("<Door:0|MPos:2.500,0.000,0.000>");
    EXPECT_TRUE(sender_status(h.c.sender).hold);
    h.receive("<Door:1|MPos:2.500,0.000,0.000>");
    EXPECT_TRUE(sender_status(h.c.sender).hold);
    h.receive("<Run|MPos:3.000,0.000,0.000>");
    EXPECT_FALSE(sender_status(h.c.sender).hold);

    // Without a run the door holds nothing of the sender's.
    Harness idle;
    idle.receive("<Door:0|MPos:0.000,0.000,0.000>");
    EXPECT_FALSE(sender_status(idle.c.sender).hold);
}

TEST_F(Streaming, CompletesAfterTheMachineStoodIdle) {
    load("G0 X1\nG0 X2\n");
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::StartProgram{});
    grbl.run();
    ASSERT_TRUE(h.c.poll.program_finished);
    h.take_events();
    h.receive("<Run|MPos:1.000,0.000,0.000>");
    h.advance(250);
    h.advance(250);
    h.receive("<Idle|MPos:2.000,0.000,0.000>");
    h.advance(250);  // position changed: the clock starts again
    h.advance(250);
    EXPECT_TRUE(events_of<event::ProgramCompleted>(h.c.events).empty());
    h.advance(250);
    h.advance(1);
    auto completed = events_of<event::ProgramCompleted>(h.c.events);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].name, "job.nc");
    EXPECT_EQ(h.c.workflow, WorkflowState::Idle);
    EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u);
}

TEST_F(Streaming, WaitLineHoldsUntilItsDwellIsAcknowledged) {
    load("G0 X1\n%wait\nG0 X2\n");
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n", "G4 P0.5\n"}));
    ASSERT_TRUE(h.c.sender.hold_reason);
    EXPECT_EQ(h.c.sender.hold_reason->data, "%wait");
    h.receive("ok");  // G0 X1
    EXPECT_TRUE(h.take_output().empty());
    h.receive("ok");  // the dwell
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X2\n", "G4 P0.5\n"}));
}

TEST_F(Streaming, EmptyExpansionsMoveBothCounters) {
    load("%msg hello\n; comment only\n(also)\n% x = 1\nG0 X1\n");
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n", "G4 P0.5\n"}));
    EXPECT_EQ(h.c.sender.sent, 6u);
    EXPECT_EQ(h.c.sender.received, 4u);
}

TEST_F(Streaming, LineThatCanNeverFitIsSentAloneInsteadOfHoldingForEver) {
    std::string long_line = "G1 X1 Y2" + std::string(130, '0');
    load("G0 X1\n" + long_line + "\nG0 X2\n");
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"});
    EXPECT_TRUE(h.c.sender.pending_line);
    h.receive("ok");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{long_line + "\n"});
    h.receive("error:11");  // the controller answers for itself
    // The run pauses once the machine has run the line before it.
    h.receive("<Idle|MPos:1.000,0.000,0.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    ASSERT_TRUE(h.c.sender.hold_reason);
    EXPECT_TRUE(h.c.sender.hold_reason->err);
    EXPECT_EQ(h.c.sender.hold_reason->msg, "Line 2: error:11");
}

TEST(StreamingErrors, ErrorPausesAndResumeContinues) {
    // A line written before the pause that fails too is still the sender's.
    const std::vector<std::vector<std::string>> failing = {{"G0 X2"}, {"G0 X2", "G0 X3"}};
    for (const auto& lines : failing) {
        Harness h;
        FakeGrbl grbl{h};
        h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\nG0 X3\n")});
        for (const auto& line : lines) grbl.replies[line] = "error:20";
        h.handle(command::StartProgram{});
        grbl.run();
        EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
        EXPECT_EQ(grbl.lines.size(), 4u);  // everything in the window was already written
        EXPECT_EQ(h.c.sender.received, 4u) << lines.size();
        h.take_events();
        h.handle(command::ResumeProgram{});
        EXPECT_EQ(h.c.workflow, WorkflowState::Running);
        grbl.run();
        EXPECT_EQ(grbl.realtime, std::vector<std::uint8_t>{'~'});
        EXPECT_TRUE(h.c.poll.program_finished) << lines.size();
    }
}

// The whole program is in the machine's buffer when its line 5 is refused:
// the machine runs the others, their answers and the closing wait's come,
// and the machine stands idle. The run stays held for the refused line
// until the operator goes on or stops.
TEST(StreamingErrors, ARefusedLineAmongTheLastOnesHoldsTheRunInsteadOfCompletingIt) {
    struct Case {
        const char* name;
        bool resume;  // the operator goes on, or stops
    };
    for (const Case& c : {Case{"stop", false}, Case{"resume", true}}) {
        Harness h;
        FakeGrbl grbl{h};
        h.receive("<Idle|MPos:0.000,0.000,0.000>");
        h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\nG0 X3\nG0 X4\nG5 X1\nG0 X6\nG0 X7\n")});
        grbl.replies["G5 X1"] = "error:20";
        h.handle(command::StartProgram{});
        grbl.run();
        EXPECT_EQ(grbl.lines.back(), "G4 P0.5") << c.name;
        EXPECT_EQ(h.c.workflow, WorkflowState::Paused) << c.name;
        ASSERT_TRUE(h.c.sender.hold_reason) << c.name;
        EXPECT_EQ(h.c.sender.hold_reason->msg, "Line 5: error:20") << c.name;
        EXPECT_TRUE(h.c.sender.hold_reason->err) << c.name;
        const auto paused = events_of<event::ProgramPaused>(h.c.events);
        ASSERT_EQ(paused.size(), 1u) << c.name;
        EXPECT_EQ(paused[0].message, "Line 5: error:20") << c.name;
        for (int tick = 0; tick < 8; ++tick) h.advance(250);
        EXPECT_TRUE(events_of<event::ProgramCompleted>(h.c.events).empty()) << c.name;
        EXPECT_EQ(h.c.workflow, WorkflowState::Paused) << c.name;
        if (c.resume) {
            h.handle(command::ResumeProgram{});
            for (int tick = 0; tick < 4; ++tick) h.advance(250);
            EXPECT_EQ(events_of<event::ProgramCompleted>(h.c.events).size(), 1u) << c.name;
        } else {
            h.handle(command::StopProgram{false});
            // The run ends once the machine reports that it rests.
            h.receive("<Idle|MPos:7.000,0.000,0.000>");
            EXPECT_TRUE(events_of<event::ProgramCompleted>(h.c.events).empty()) << c.name;
            EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u) << c.name;
            EXPECT_EQ(h.c.sender.stopped_line, 5u) << c.name;
        }
    }
}

// Every refusal is told with its program line (blank lines are not program
// lines), text and code, however many lines are in flight and whatever
// comment lines stand between.
TEST(StreamingErrors, EveryRefusedLineIsToldWithItsLineTextAndCode) {
    Harness h;
    FakeGrbl grbl{h};
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG5 X1\n(tool)\n\nG1 X1 Z\nG0 X6\n")});
    grbl.replies["G5 X1"] = "error:20";
    grbl.replies["G1 X1 Z"] = "error:2";
    h.handle(command::StartProgram{});
    grbl.run();
    const auto refused = events_of<event::LineRefused>(h.c.events);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].refused, (RefusedLine{2, 2, "G5 X1", 20, "error:20"}));
    EXPECT_EQ(refused[1].refused, (RefusedLine{4, 4, "G1 X1 Z", 2, "error:2"}));
    ASSERT_TRUE(h.c.sender.hold_reason);
    EXPECT_EQ(h.c.sender.hold_reason->msg, "Line 2: error:20");
}

struct HalErrorStateCase {
    const char* name;
    std::string program;
    std::vector<std::string> refused;  // the texts told as refused
    std::vector<std::string> ran;      // the program lines answered "ok", in order
};

// grblHAL refuses every line behind a refused one until an empty or a "$"
// line: those lines are sent again after the operator's resume, behind an
// empty line, unless a line behind them ran (they would then run out of
// order), when they count as refused.
TEST(StreamingErrors, LinesGrblHalRefusedOnlyForAnEarlierRefusalAreSentAgainInOrder) {
    const HalErrorStateCase cases[] = {
        {"sent again", "G0 X1\nG5 X1\nG0 X3\nG0 X4\nG0 X5\n", {"G5 X1"}, {"G0 X1", "G0 X3", "G0 X4", "G0 X5"}},
        {"a refused line among those sent again", "G0 X1\nG5 X1\nG0 X3\nG5 X4\nG0 X5\n", {"G5 X1", "G5 X4"},
         {"G0 X1", "G0 X3", "G0 X5"}},
        {"a \"$\" line behind them ran", "G0 X1\nG5 X1\nG0 X3\n$G\nG0 X5\n", {"G5 X1", "G0 X3"},
         {"G0 X1", "$G", "G0 X5"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.c.family = FirmwareFamily::grblHAL;
        FakeGrbl grbl{h};
        grbl.error_state = true;
        h.receive("<Idle|MPos:0.000,0.000,0.000>");
        h.handle(command::LoadProgram{"job.nc", {}, program(c.program)});
        grbl.replies["G5 X1"] = "error:20";
        grbl.replies["G5 X4"] = "error:20";
        h.handle(command::StartProgram{});
        grbl.run();
        // The pause comes once the machine, at rest, has run the lines before
        // the refused one.
        h.receive("<Idle|MPos:0.000,0.000,0.000>");
        // One resume for each refusal the run holds for.
        for (int round = 0; round < 3 && h.c.workflow == WorkflowState::Paused; ++round) {
            h.handle(command::ResumeProgram{});
            grbl.run();
            h.receive("<Idle|MPos:0.000,0.000,0.000>");
        }
        for (int tick = 0; tick < 4; ++tick) h.advance(250);
        EXPECT_EQ(events_of<event::ProgramCompleted>(h.c.events).size(), 1u) << c.name;
        std::vector<std::string> told;
        for (const auto& e : events_of<event::LineRefused>(h.c.events)) told.push_back(e.refused.text);
        EXPECT_EQ(told, c.refused) << c.name;
        std::erase(grbl.answered_ok, "G4 P0.5");  // the program's closing wait
        std::erase(grbl.answered_ok, "$$");       // the settings asked at the first report
        EXPECT_EQ(grbl.answered_ok, c.ran) << c.name;
    }
}

// grblHAL left in its error state would refuse whatever comes next: when the
// run goes on, or stops, an empty line ends it first.
TEST(StreamingErrors, AnEmptyLineEndsGrblHalsErrorStateBeforeTheRunGoesOnOrAfterItStops) {
    for (const bool resume : {true, false}) {
        Harness h;
        h.c.family = FirmwareFamily::grblHAL;
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\nG0 X3\n")});
        h.handle(command::StartProgram{});
        const auto written = h.take_output();
        ASSERT_EQ(written.back(), "G4 P0.5\n");
        h.receive("ok");
        h.receive("ok");
        h.receive("ok");
        h.receive("error:20");  // the closing wait, the last line in flight
        // The pause comes once the machine has run the lines before it; at
        // rest, every line run, a stop has nothing to reset.
        h.receive("<Idle|MPos:3.000,0.000,0.000>");
        EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
        EXPECT_TRUE(h.take_output().empty()) << resume;
        if (resume) {
            h.handle(command::ResumeProgram{});
        } else {
            h.handle(command::StopProgram{false});
        }
        auto after = h.take_output();
        std::erase(after, "~");
        EXPECT_EQ(after, std::vector<std::string>{"\n"}) << resume;
        EXPECT_FALSE(h.c.sender.controller_error_state) << resume;
    }
}

// A stop after grblHAL refused the rest of its buffer behind a refused line
// names a line no later than the refused one: none behind it ran.
TEST(StreamingErrors, AStopBehindGrblHalRefusalsStopsNoLaterThanTheRefusedLine) {
    Harness h;
    h.c.family = FirmwareFamily::grblHAL;
    FakeGrbl grbl{h, 1024};
    grbl.error_state = true;
    h.receive("<Idle|MPos:0.000,0.000,0.000|Bf:100,1024>");
    std::string text;
    for (int i = 1; i <= 60; ++i) text += (i == 5 ? std::string("G5 X5") : "G0 X" + std::to_string(i)) + "\n";
    h.handle(command::LoadProgram{"job.nc", {}, program(text)});
    grbl.replies["G5 X5"] = "error:20";
    h.handle(command::StartProgram{});
    grbl.run();
    ASSERT_GT(grbl.lines.size(), 50u);  // the whole program went out at once
    // The pause comes once the machine has run the lines before the refused one.
    h.receive("<Idle|MPos:4.000,0.000,0.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    h.handle(command::StopProgram{false});
    EXPECT_GE(h.c.sender.stopped_line, 1u);
    EXPECT_LE(h.c.sender.stopped_line, 5u);
}

TEST_F(Streaming, ReadFailurePausesWithTheError) {
    MemorySource source("G0 X1\nG0 X2\nG0 X3\n");
    h.handle(command::LoadProgram{"job.nc", {}, ProgramSourceHandle{source.opener(), 0}});
    source.fail_open();  // the file went away since load
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    ASSERT_TRUE(h.c.sender.hold_reason);
    EXPECT_EQ(h.c.sender.hold_reason->msg, "Cannot read the program: no such file");
    EXPECT_TRUE(h.c.sender.hold_reason->err);
    EXPECT_EQ(h.c.sender.sent, 0u);
}

TEST_F(Streaming, StartFromALineRunsTheBlockFirst) {
    load("G0 X1\nG0 X2\nG0 X3\nG0 X4\n");
    h.handle(command::SetStartLine{{true, 7}, 3, {"G21", "G0 X2"}});
    auto replies = events_of<event::Reply>(h.c.events);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].error);
    h.handle(command::StartProgram{});
    grbl.run();
    EXPECT_EQ(grbl.lines, (std::vector<std::string>{"G21", "G0 X2", "G0 X3", "G0 X4", "G4 P0.5"}));
    h.take_events();
    h.handle(command::SetStartLine{{true, 8}, 9, {}});
    replies = events_of<event::Reply>(h.c.events);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, "No line 9 to start from in the loaded program");
}

TEST_F(Streaming, StartBlockLineHoldingALineBreakIsRefused) {
    load("G0 X1\nG0 X2\nG0 X3\n");
    h.handle(command::SetStartLine{{}, 2, {"G21\nG0 X9"}});
    h.handle(command::StartProgram{});
    EXPECT_TRUE(h.take_output().empty());
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    ASSERT_TRUE(h.c.sender.hold_reason);
    EXPECT_TRUE(h.c.sender.hold_reason->err);
    EXPECT_NE(h.c.sender.hold_reason->msg.find("line break"), std::string::npos);
}

TEST_F(Streaming, ProgramStopHoldsOnceTheMachineReachesItAndResumes) {
    load("%msg Check the clamp\nG0 X1\nM0\nG0 X2\n");
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n", "M0\n"}));
    EXPECT_TRUE(events_of<event::ProgramPaused>(h.c.events).empty());
    EXPECT_FALSE(h.c.pending_message);
    h.receive("ok");
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    // GRBL answers M0 once the motion before it has run.
    h.receive("ok");
    auto paused = events_of<event::ProgramPaused>(h.c.events);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].code, "M0");
    EXPECT_EQ(paused[0].message, "Check the clamp");
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    EXPECT_TRUE(h.take_output().empty());
    h.handle(command::ResumeProgram{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"~", "G0 X2\n", "G4 P0.5\n"}));
}

TEST_F(Streaming, AnswerToAFedLineDroppedByResumeIsNotAProgramLine) {
    load("G0 X1\nM0\nG0 X2\n");
    h.handle(command::StartProgram{});
    h.receive("ok");  // G0 X1
    h.receive("ok");  // M0: the machine holds there
    ASSERT_EQ(h.c.workflow, WorkflowState::Paused);
    h.handle(command::FeedLines{{true, 3}, {"G4 P5"}});
    h.handle(command::ResumeProgram{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n", "M0\n", "G4 P5\n", "~", "G0 X2\n", "G4 P0.5\n"}));
    const std::uint64_t in_flight = h.c.flow_control->in_flight_bytes();
    h.receive("ok");  // the dwell fed before the resume
    EXPECT_EQ(h.c.sender.received, 2u);
    EXPECT_EQ(h.c.flow_control->in_flight_bytes(), in_flight);
    h.receive("ok");
    h.receive("ok");
    EXPECT_EQ(h.c.sender.received, 4u);
    EXPECT_EQ(h.c.flow_control->in_flight_bytes(), 0u);
}

TEST_F(Streaming, TimesAndRemainingEstimate) {
    load("G0 X1\nG0 X2\nG0 X3\n");
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.c.sender.start_time, h.now.unix_ms);
    h.now.unix_ms += 2000;
    ASSERT_TRUE(grbl.step());  // 1 of 4 acknowledged after 2 s
    EXPECT_EQ(h.c.sender.elapsed_time, 2000u);
    EXPECT_EQ(h.c.sender.remaining_time, 6000u);
    grbl.run();
    std::uint64_t finished = h.c.sender.finish_time;
    EXPECT_EQ(finished, h.now.unix_ms);
    h.now.unix_ms += 5000;
    sender_pump(h.c, h.now.unix_ms);
    EXPECT_EQ(h.c.sender.finish_time, finished);
}

// A long move gets no answer for a while: the elapsed time still follows the
// clock, a second at a time, and a pause does not count.
TEST_F(Streaming, ElapsedTimeFollowsTheClockPausesApart) {
    load("G1 X100 F600\nG1 X0\n");
    h.handle(command::StartProgram{});
    h.take_output();
    const auto tick = [&](std::uint64_t ms) {
        h.now.unix_ms += ms;
        follow_run_clock(h.c, h.now.unix_ms);
    };
    tick(250);
    EXPECT_EQ(h.c.sender.elapsed_time, 0u);  // published a second at a time
    tick(750);
    EXPECT_EQ(h.c.sender.elapsed_time, 1000u);
    for (int i = 0; i < 8; ++i) tick(250);
    EXPECT_EQ(h.c.sender.elapsed_time, 3000u);
    h.handle(command::PauseProgram{});
    for (int i = 0; i < 20; ++i) tick(250);
    EXPECT_EQ(h.c.sender.elapsed_time, 3000u);
    h.handle(command::ResumeProgram{});
    tick(1000);
    EXPECT_EQ(h.c.sender.elapsed_time, 4000u);
    // A feed hold the machine reports stops the clock too.
    h.receive("<Hold:0|MPos:40.000,0.000,0.000>");
    for (int i = 0; i < 8; ++i) tick(250);
    EXPECT_EQ(h.c.sender.elapsed_time, 4000u);
    h.receive("<Run|MPos:40.000,0.000,0.000>");
    h.receive("ok");
    EXPECT_EQ(h.c.sender.elapsed_time, 4000u);
    tick(1500);
    EXPECT_EQ(h.c.sender.elapsed_time, 5500u);
}

}  // namespace
}  // namespace cnc::controller
