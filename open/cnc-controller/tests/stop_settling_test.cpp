#include "cnc/controller/stop_settling.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;
using testing::program;

TEST(Workflow, StopSenderOnIdleEmitsNothing) {
    Harness h;
    stop_sender(h.c);
    EXPECT_TRUE(h.c.events.empty());
}

TEST(Workflow, PlannerEstimateForAStop) {
    Harness h;
    EXPECT_EQ(planner_lines_estimate(h.c), 15u);
    h.receive("<Run|MPos:0.000,0.000,0.000|Bf:15,128>");
    // Set by hand after the report, so that the sum below does not depend on what the report did
    // to it: 15 planner slots less the 12 reported free leaves 3 lines.
    h.c.planner_size_estimate = 15;
    h.receive("<Run|MPos:0.000,0.000,0.000|Bf:12,128>");
    EXPECT_EQ(planner_lines_estimate(h.c), 3u);
    h.receive("<Run|MPos:0.000,0.000,0.000|Bf:20,128>");
    h.c.planner_size_estimate = 15;  // a report above the estimate floors at 0
    EXPECT_EQ(planner_lines_estimate(h.c), 0u);
}

TEST(StreamingStops, AStopTakesItsLineWhereTheMachineComesToRest) {
    // Twenty of forty moves answered, seventeen more in the machine's buffer;
    // the machine cuts line 18 (X17 to X18).
    std::vector<std::string> run_out{"<Run|MPos:25.000,0.000,0.000>"};
    for (int i = 0; i < 17; ++i) run_out.emplace_back("ok");
    run_out.emplace_back("<Idle|MPos:37.000,0.000,0.000>");
    struct Case {
        std::string name;
        ControllerCommand stop;
        std::vector<std::string> until_rest;  // what the machine says until it rests
        std::uint64_t stopped_line;
    };
    const std::vector<Case> cases{
        {"a forced stop holds it", command::StopProgram{true},
         {"<Run|MPos:17.700,0.000,0.000>", "<Hold:1|MPos:17.800,0.000,0.000>", "<Hold:0|MPos:18.200,0.000,0.000>"}, 19},
        {"a reset halts it", command::Reset{},
         {"<Run|MPos:17.700,0.000,0.000>", "Grbl 1.1h ['$' for help]", "<Idle|MPos:17.800,0.000,0.000>"}, 18},
        {"a stop without force lets it run out what it was sent", command::StopProgram{false}, run_out, 38},
    };
    for (const auto& c : cases) {
        Harness h;
        FakeGrbl machine(h);
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        std::string text;
        for (int i = 1; i <= 40; ++i) text += "G1 X" + std::to_string(i) + "\n";
        h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
        h.handle(command::StartProgram{});
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(machine.step());
        machine.take_output();
        h.receive("<Run|MPos:17.500,0.000,0.000|Bf:12,100>");
        EXPECT_EQ(executing_program_line(h.c), 18u) << c.name;
        // Twenty lines answered and seventeen sent but unanswered; the unforced stop has to wait
        // for those seventeen.
        ASSERT_EQ(h.c.sender.sent, 37u) << c.name;
        // Drops the events of the start and the run, so that those counted below come from the
        // stop alone.
        h.take_events();
        h.handle(c.stop);
        EXPECT_EQ(h.c.workflow, WorkflowState::Idle) << c.name;
        for (const auto& line : c.until_rest) {
            EXPECT_TRUE(events_of<event::ProgramStopped>(h.c.events).empty()) << c.name << ": " << line;
            h.receive(line);
        }
        EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u) << c.name;
        EXPECT_EQ(sender_status(h.c.sender).stopped_line, c.stopped_line) << c.name;
        EXPECT_FALSE(h.c.settling) << c.name;
    }
}

TEST(StreamingStops, ARunHeldByARefusedLineStopsAtIt) {
    Harness h;
    FakeGrbl machine(h);
    machine.replies["G5 X5"] = "error:20";
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"job.nc", {}, program("G1 X1\nG1 X2\nG1 X3\nG1 X4\nG5 X5\nG1 X6\nG1 X7\n")});
    h.handle(command::StartProgram{});
    machine.run();
    // The machine has run on to X7, past the refused fifth line. Going by position alone would put
    // the stop after the end of the program.
    h.receive("<Idle|MPos:7.000,0.000,0.000>");
    ASSERT_EQ(h.c.workflow, WorkflowState::Paused);
    h.handle(command::StopProgram{false});
    h.receive("<Idle|MPos:7.000,0.000,0.000>");
    EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u);
    // A resume from the stop runs the refused line again.
    EXPECT_EQ(sender_status(h.c.sender).stopped_line, 5u);
}

TEST(StreamingStops, AHaltedMachineThatNeverReportsKeepsTheLineItWasLastSeenOn) {
    Harness h;
    FakeGrbl grbl{h};
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "G1 X" + std::to_string(i) + "\n";
    h.handle(command::LoadProgram{"job.nc", {}, program(std::move(text))});
    h.take_events();
    h.handle(command::StartProgram{});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(grbl.step());
    h.receive("<Run|MPos:10.500,0.000,0.000>");
    h.handle(command::Reset{});
    h.advance(1000);
    EXPECT_TRUE(events_of<event::ProgramStopped>(h.c.events).empty());
    // The first 1000 was too early to give up on a report; by 4500 in all the stop has been
    // settled without one.
    h.advance(3500);
    EXPECT_EQ(events_of<event::ProgramStopped>(h.c.events).size(), 1u);
    EXPECT_EQ(h.c.sender.stopped_line, 11u);
}

}  // namespace
}  // namespace cnc::controller
