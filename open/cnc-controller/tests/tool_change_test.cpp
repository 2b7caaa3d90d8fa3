/*
 * Covers tool changes and probing, from the generated macro lines up to the controller's events.
 * The first tests check the variables and program lines derived from a tool-change configuration.
 * The later ones drive a harness with commands and machine replies, then compare the output and
 * the events. Order matters there, since a queued line goes out only after the replies it waits
 * for.
 */
#include "cnc/controller/tool_change.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using gcode::Value;
using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;

// The fields get different values so that a mixed-up axis or setting shows in the expected lines.
// Lengths are in millimetres, as the inch conversions in the first test show.
ToolChangeSequence sequence(ToolProbeModeKind mode = ToolProbeModeKind::WorkOffset) {
    ToolChangeSequence s;
    s.probe_mode.kind = mode;
    s.tool_change_x = 127;
    s.tool_change_y = 12.5;
    s.tool_change_z = -5;
    s.tool_probe_x = 10;
    s.tool_probe_y = 20;
    s.tool_probe_z = -10;
    s.tool_probe_distance = 50;
    s.tool_probe_feedrate = 100;
    s.touch_plate_height = 15.0;
    return s;
}

TEST(ToolChangeContext, UnitsAndKinds) {
    auto mm = tool_change_context(sequence(), false);
    auto inch = tool_change_context(sequence(), true);
    // 127 / 25.4 is exactly 5. Positions are strings with fixed decimals, four for inches and
    // three for millimetres, whereas the feed rate and plate height are numbers: 100 / 25.4 rounds
    // to 3.937.
    EXPECT_EQ(gcode::context_get(inch, "tool_change_x")->as_string(), "5.0000");
    EXPECT_EQ(gcode::context_get(inch, "tool_probe_feedrate")->as_number(), 3.937);
    EXPECT_EQ(gcode::context_get(mm, "tool_change_z")->as_string(), "-5.000");
    EXPECT_EQ(gcode::context_get(mm, "tool_change_y")->as_string(), "12.500");
    EXPECT_EQ(gcode::context_get(mm, "touch_plate_height")->as_number(), 15);
    EXPECT_EQ(gcode::context_get(mm, "tool_probe_command")->as_string(), "G38.2");
    EXPECT_TRUE(gcode::context_get(mm, "mapWCSToPValue")->is_function());
    EXPECT_EQ(mm.size(), 11u);
    EXPECT_TRUE(tool_change_context(ToolChangePause{}, false).empty());
}

TEST(ToolChangeProgram, LinesOfEachMode) {
    EXPECT_EQ(tool_change_program(sequence(ToolProbeModeKind::WorkOffset)).size(), 27u);
    EXPECT_EQ(tool_change_program(sequence(ToolProbeModeKind::ToolLengthOffset)).size(), 28u);
    auto custom = sequence(ToolProbeModeKind::Custom);
    EXPECT_EQ(tool_change_program(custom).size(), 25u);
    // Custom lines are inserted into the 25-line frame, starting at index 15, so two of them make
    // 27.
    custom.probe_mode.custom_lines = {"G38.2 Z-10 F50", "G10 L20 P1 Z0"};
    auto lines = tool_change_program(custom);
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[15], "G38.2 Z-10 F50");
    EXPECT_EQ(lines.front(), "%wait");
    EXPECT_EQ(lines.back(), "%wait 5");
}

TEST(ToolChange, M6InAProgramRunsTheSequence) {
    Harness h(sequence());
    FakeGrbl grbl(h);
    // Work position is machine position minus offset: Z is -20 - (-30) = 10, which is the "G0 Z10"
    // that restores the height at the end.
    h.become_ready("<Idle|MPos:50.000,60.000,-20.000|WCO:0.000,0.000,-30.000>");
    // These modes reappear later: G55 becomes P2 in the G10 line, T2 goes into the hold message
    // and M3 restarts the spindle.
    h.receive("[GC:G0 G55 G17 G21 G90 G94 M3 M9 T2 F0 S0]");
    h.take_output();
    h.handle(command::LoadProgram{"p", {}, testing::program("G0 X1\nM6 T2\nG0 X2\n")});
    h.handle(command::StartProgram{});
    // The machine has yet to reach the tool change: no notice, no hold.
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    EXPECT_TRUE(events_of<event::ProgramPaused>(h.c.events).empty());
    EXPECT_FALSE(sender_status(h.c.sender).hold);
    // The tool-change run has started in the feeder: its first "%wait" dwell.
    auto out = h.take_output();
    EXPECT_EQ(out, (std::vector<std::string>{"G0 X1\n", "G4 P0.5\n", "(M6) T2\n"}));
    // Answer the program's lines, then the feeder's until it holds at M0.
    h.receive("ok");
    h.receive("ok");
    h.receive("ok");
    // All lines are acknowledged, yet the machine still reports motion, so the workflow keeps
    // running. Only the Idle report that follows pauses it and announces M6.
    h.receive("<Run|MPos:50.500,60.000,-20.000|WCO:0.000,0.000,-30.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    h.receive("<Idle|MPos:51.000,60.000,-20.000|WCO:0.000,0.000,-30.000>");
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    auto paused = events_of<event::ProgramPaused>(h.c.events);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].code, "M6");
    EXPECT_TRUE(sender_status(h.c.sender).hold);
    grbl.run();
    EXPECT_EQ(grbl.lines, (std::vector<std::string>{"M5", "G90", "G53 G0 Z-5.000", "G53 G0 X127.000 Y12.500", "G4 P0.5",
                                                    "M0"}));
    ASSERT_TRUE(h.c.feeder.hold_reason);
    EXPECT_EQ(h.c.feeder.hold_reason->msg, "Tool Change T2");
    // Each M0 holds the feeder until it is started again. The recorded lines keep accumulating, so
    // the next part begins at index 6 and the last at 6 + 9 = 15.
    h.handle(command::StartFeeder{});
    grbl.run();
    std::vector<std::string> rest(grbl.lines.begin() + 6, grbl.lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"G53 G0 X10.000 Y20.000", "G53 G0 Z-10.000", "G4 P0.5",
                                              "G91 G38.2 F100 Z-40", "G10 L20 P2 Z15", "G53 G0 Z-5.000",
                                              "G53 G0 X127.000 Y12.500", "G4 P0.5", "M0"}));
    EXPECT_EQ(h.c.feeder.hold_reason->msg, "Restart Spindle");
    h.handle(command::StartFeeder{});
    grbl.run();
    std::vector<std::string> tail(grbl.lines.begin() + 15, grbl.lines.end());
    // The closing "%wait 5" reaches the machine as "G4 P5", while a plain "%wait" becomes "G4
    // P0.5".
    EXPECT_EQ(tail, (std::vector<std::string>{"G90", "G0 X50 Y60", "G0 Z10", "M3", "G4 P5"}));
}

TEST(Probing, QueuesTheLastLineAsItsOwnRunAndEndsOnItsAnswer) {
    Harness h;
    // The blank line is dropped, leaving two lines in two runs. The second is sent only after the
    // first is answered, and its own answer is what finishes the probing.
    h.handle(command::StartProbing{{true, 3}, {"G38.2 Z-10 F100", "  ", "G0 Z2"}});
    EXPECT_EQ(h.c.run_counter, 2u);
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G38.2 Z-10 F100\n"});
    h.receive("[PRB:1.000,2.000,-3.500:1]");
    h.receive("ok");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 Z2\n"});
    EXPECT_TRUE(events_of<event::ProbingFinished>(h.c.events).empty());
    h.receive("ok");
    auto finished = events_of<event::ProbingFinished>(h.c.events);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, std::nullopt);
    ASSERT_EQ(finished[0].positions.size(), 1u);
    // The position comes from the PRB report; its final ":1" marks the contact as successful.
    EXPECT_EQ(finished[0].positions[0].z, -3.5);
    EXPECT_TRUE(finished[0].positions[0].success);
    EXPECT_EQ(finished[0].reply, (ReplyTo{true, 3}));
    EXPECT_FALSE(h.c.probing);
}

TEST(Probing, RefusalsAndEndings) {
    struct Case {
        std::string name;
        std::function<void(Harness&)> act;
        // The messages of all finish events in order, so an extra or a missing event fails the
        // case too.
        std::vector<std::optional<std::string>> messages;
    };
    const std::vector<Case> cases = {
        {"nothing to probe", [](Harness& h) { h.handle(command::StartProbing{{true, 1}, {" ", ""}}); },
         {"There is nothing to probe."}},
        {"second sequence refused",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.handle(command::StartProbing{{true, 2}, {"G38.2 Z-1 F1"}});
         },
         {"A probing sequence is already running."}},
        {"error ends it",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.receive("error:9");
         },
         {"error:9"}},
        {"alarm ends it",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.receive("ALARM:5");
             // This late answer must not produce a second finish event after the alarm has already
             // ended the sequence.
             h.receive("ok");
         },
         {"The machine is in alarm."}},
        {"stop ends it",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.handle(command::StopFeeder{});
         },
         {"Stopped."}},
        {"program start ends it",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.handle(command::StartProgram{});
         },
         {"Stopped."}},
        {"reset ends it",
         [](Harness& h) {
             h.handle(command::StartProbing{{true, 1}, {"G38.2 Z-1 F1", "G0 Z1"}});
             h.handle(command::Reset{});
         },
         {"Stopped."}},
    };
    for (const auto& c : cases) {
        Harness h;
        c.act(h);
        std::vector<std::optional<std::string>> messages;
        for (const auto& f : events_of<event::ProbingFinished>(h.c.events)) messages.push_back(f.message);
        EXPECT_EQ(messages, c.messages) << c.name;
        // Here only the second request is turned away; the first is still under way, so probing
        // stays set.
        if (c.name != "second sequence refused") {
            EXPECT_FALSE(h.c.probing) << c.name;
        }
    }
}

TEST(Probing, MachineCommandProbesThroughTheFeeder) {
    Harness h;
    FakeGrbl grbl(h);
    auto probe = MachineCommand::of(MachineCommandKind::ProbeWorkZero);
    // The 10, 100 and 2 come out as the probe's depth and feed and the retract height, and the
    // offset of 15 as the Z word of the G10 line.
    probe.probe = ProbeFields{'z', 10, 100, 2, true, true, {}, {}};
    probe.offset = 15;
    h.handle(command::RunMachineCommand{{true, 8}, probe});
    grbl.run();
    EXPECT_EQ(grbl.lines, (std::vector<std::string>{"G91", "G38.2 Z-10 F100", "G10 L20 P0 Z15", "G91", "G0 Z2", "G90"}));
    auto finished = events_of<event::ProbingFinished>(h.c.events);
    ASSERT_EQ(finished.size(), 1u);
    // The reply target given with the command returns in the event, which lets the requester match
    // the result.
    EXPECT_EQ(finished[0].reply, (ReplyTo{true, 8}));
}

}  // namespace
}  // namespace cnc::controller
