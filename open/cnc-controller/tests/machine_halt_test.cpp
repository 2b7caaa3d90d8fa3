// Stops that must leave the machine empty, whatever its last report said:
// an Idle report is a sample, and a dwell or a spindle wait keeps lines
// unread behind it while the machine reports Idle.
#include "cnc/controller/commands.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace cnc::controller {
namespace {

using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;
using testing::program;

bool wrote(const std::vector<std::string>& blocks, std::string_view block) {
    return std::ranges::find(blocks, block) != blocks.end();
}

// Ten moves behind a two-second dwell; the machine reads the dwell and
// waits in it, the lines behind it unread and unanswered.
struct DwellingRun {
    Harness h;
    FakeGrbl machine{h, 1024};

    DwellingRun() {
        h.c.family = FirmwareFamily::grblHAL;
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        std::string text = "G21 G90 G1 F600\nM3 S1000\nG4 P2\n";
        for (int i = 1; i <= 10; ++i) text += "G1 X" + std::to_string(i) + "\n";
        h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
        h.handle(command::StartProgram{});
        // The first two lines are answered; the dwell is read, not answered.
        EXPECT_TRUE(machine.step());
        EXPECT_TRUE(machine.step());
        machine.take_output();
        h.receive("<Idle|MPos:0.000,0.000,0.000|FS:0,1000|A:S>");
        h.take_output();
    }
};

TEST(MachineHalt, AForcedStopOfAMachineReportingIdleWithLinesUnansweredResetsIt) {
    DwellingRun run;
    ASSERT_GT(run.h.c.sender.sent, run.h.c.sender.received);
    run.h.handle(command::StopProgram{true});
    EXPECT_TRUE(wrote(run.h.take_output(), "\x18"));
    EXPECT_EQ(run.h.c.workflow, WorkflowState::Idle);
}

TEST(MachineHalt, AForcedStopAfterAnswersTheLastReportPredatesResetsIt) {
    Harness h;
    FakeGrbl machine(h);
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G1 X1 F600\nG1 X2\nG1 X3\n")});
    h.handle(command::StartProgram{});
    // The dwell's Idle came, then the burst of answers: every line answered,
    // the machine moving on them.
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    machine.run();
    ASSERT_EQ(h.c.sender.received, h.c.sender.sent);
    h.handle(command::StopProgram{true});
    EXPECT_TRUE(wrote(h.take_output(), "\x18"));
}

TEST(MachineHalt, AForcedStopOfAMachineKnownAtRestSendsNothing) {
    Harness h;
    FakeGrbl machine(h);
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G1 X1 F600\nG1 X2\nG1 X3\nG1 X4\n")});
    h.handle(command::StartProgram{});
    machine.run();
    h.handle(command::PauseProgram{});
    h.receive("<Idle|MPos:4.000,0.000,0.000>");
    machine.take_output();
    h.take_output();
    h.handle(command::StopProgram{true});
    EXPECT_FALSE(wrote(h.take_output(), "\x18"));
}

TEST(MachineHalt, AStopWithoutForceOfAHeldMachineStopsItAsAForcedStopDoes) {
    struct Case {
        std::string name;
        std::string held;  // its report
        bool pause;        // paused by the operator first
    };
    const std::vector<Case> cases{
        {"paused, the machine in Hold", "<Hold:0|MPos:2.000,0.000,0.000>", true},
        {"the door open", "<Door:0|MPos:2.000,0.000,0.000>", false},
        {"held by a feed hold of its own", "<Hold:0|MPos:2.000,0.000,0.000>", false},
    };
    for (const auto& c : cases) {
        Harness h;
        FakeGrbl machine(h);
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        std::string text;
        for (int i = 1; i <= 30; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
        h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
        h.handle(command::StartProgram{});
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(machine.step()) << c.name;
        if (c.pause) h.handle(command::PauseProgram{});
        h.receive(c.held);
        machine.take_output();
        h.take_output();
        h.handle(command::StopProgram{false});
        EXPECT_EQ(h.c.workflow, WorkflowState::Idle) << c.name;
        EXPECT_TRUE(machine_holds_stopped_run(h.c)) << c.name;
        h.advance(1000);
        EXPECT_TRUE(wrote(h.take_output(), "\x18")) << c.name;
        EXPECT_FALSE(machine_holds_stopped_run(h.c)) << c.name;
    }
}

TEST(MachineHalt, AStopWithoutForceWhileTheMachineRunsOutHoldsTheNextRunBack) {
    Harness h;
    FakeGrbl machine(h);
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
    h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
    h.handle(command::StartProgram{});
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(machine.step());
    h.receive("<Run|MPos:3.500,0.000,0.000>");
    const std::uint64_t unanswered = h.c.sender.sent - h.c.sender.received;
    ASSERT_GT(unanswered, 0u);
    h.handle(command::StopProgram{false});
    EXPECT_TRUE(machine_holds_stopped_run(h.c));
    // Its bytes still count: the buffer holds them until they are answered.
    EXPECT_GT(h.c.flow_control->in_flight_bytes(), 0u);
    machine.run();
    EXPECT_EQ(std::ranges::count(machine.realtime, 0x18), 0);
    h.receive("<Idle|MPos:20.000,0.000,0.000>");
    EXPECT_FALSE(machine_holds_stopped_run(h.c));
    EXPECT_EQ(h.c.flow_control->in_flight_bytes(), 0u);
}

// A refused line's pause is told once the machine has run the lines before
// it, as a program's own pause is; nothing more is streamed meanwhile.
TEST(MachineHalt, ARefusedLinePausesTheRunOnceTheMachineHasRunTheLinesBeforeIt) {
    Harness h;
    FakeGrbl machine(h, 1024);
    machine.error_state = true;
    machine.replies["G5 X5"] = "error:20";
    h.c.family = FirmwareFamily::grblHAL;
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G1 X1 F60\nG1 X2\nG1 X3\nG1 X4\nG5 X5\nG1 X6\nG1 X7\n")});
    h.handle(command::StartProgram{});
    machine.run();
    ASSERT_FALSE(events_of<event::LineRefused>(h.c.events).empty());
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    EXPECT_TRUE(events_of<event::ProgramPaused>(h.c.events).empty());
    EXPECT_FALSE(sender_status(h.c.sender).hold);
    const std::uint64_t sent = h.c.sender.sent;
    h.receive("<Run|MPos:2.500,0.000,0.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    EXPECT_TRUE(events_of<event::ProgramPaused>(h.c.events).empty());
    h.receive("<Idle|MPos:4.000,0.000,0.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    const auto paused = events_of<event::ProgramPaused>(h.c.events);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_TRUE(paused[0].err);
    EXPECT_EQ(paused[0].message, "Line 5: error:20");
    EXPECT_TRUE(sender_status(h.c.sender).hold);
    EXPECT_EQ(h.c.sender.sent, sent);
}

}  // namespace
}  // namespace cnc::controller
