/*
 * Drives the controller from both sides: handle gives it an app's command, receive gives it a line
 * from the machine, and the tests compare the blocks it writes and the events it raises.
 * take_output and take_events also empty what they return, so where they stand between two steps
 * decides what the next check sees; reading h.c.events directly leaves the events in place. Much
 * of the checking is about which request an "ok" belongs to, since the machine's answers carry no
 * id and are matched by order alone.
 */
#include "cnc/controller/commands.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace cnc::controller {
namespace {

using tessaline::testing::MemorySource;
using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;
using testing::program;

// Keeps order and duplicates, so a command given twice must show up twice.
std::vector<std::string_view> echoes(const std::deque<ControllerEvent>& events) {
    std::vector<std::string_view> names;
    for (const auto& e : events_of<event::CommandAccepted>(events)) names.push_back(e.name);
    return names;
}

// Lists changes only: an empty result means the command left the workflow state as it was, even if
// it was echoed or wrote something.
std::vector<WorkflowState> workflow_changes(const std::deque<ControllerEvent>& events) {
    std::vector<WorkflowState> states;
    for (const auto& e : events_of<event::WorkflowChanged>(events)) states.push_back(e.state);
    return states;
}

struct OutputCase {
    std::string name;
    std::string state;  // status state before the command ("" for none)
    ControllerCommand command;
    // Blocks with their exact endings: a realtime byte such as "!" has none, a fed line ends in a
    // newline, and an empty list means the command must write nothing.
    std::vector<std::string> written;
};

// Commands that write at once or through an idle feeder: the exact blocks.
TEST(ControllerHandle, WritesTheExactBytes) {
    // Only the first line of a multi-line command shows here, because the next one waits for an
    // answer: the timed laser test writes G1F1 and FedLinesOneAfterAnother checks the rest. A jog
    // takes its direction from the sign and writes the axis in upper case, so {'y', -1} becomes
    // Y-9999.0000, while a feed of 0 writes nothing. A pointer power of -3 comes out as S0, and
    // raw bytes go out as given, without an added newline.
    const std::vector<OutputCase> cases = {
        {"feed hold", "", command::FeedHold{}, {"!"}},
        {"cycle start", "", command::CycleStart{}, {"~"}},
        {"query status", "", command::QueryStatus{}, {"?"}},
        {"reset", "", command::Reset{}, {"\x18"}},
        {"pause while idle", "", command::PauseProgram{}, {"!"}},
        {"resume while idle", "", command::ResumeProgram{}, {"~"}},
        {"stop forced while running", "Run", command::StopProgram{true}, {"!"}},
        {"stop forced while idle", "Idle", command::StopProgram{true}, {}},
        {"realtime feed +10%", "", command::Realtime{RealtimeKind::FeedOverride, 1}, {"\x91"}},
        {"jog", "", command::StartJog{{{'X', 1}, {'y', -1}}, 500, false},
         {"$J=G21 G91 X9999.0000 Y-9999.0000 F500.000\n"}},
        {"jog in inches", "", command::StartJog{{{'Z', 1}}, 20, true}, {"$J=G20 G91 Z9999.0000 F20.000\n"}},
        {"jog without feed", "", command::StartJog{{{'Z', 1}}, 0, false}, {}},
        {"laser test timed", "", command::LaserTestOn{50, 2000, 1000}, {"G1F1\n"}},
        {"laser pointer", "", command::LaserPointerOn{-3}, {"M3S0\n"}},
        {"laser pointer off", "", command::LaserPointerOff{}, {"M5\n"}},
        {"raw", "", command::WriteRaw{{'G', '0', '\r'}}, {"G0\r"}},
        {"read settings when stopped", "Idle", command::ReadSettings{}, {"$$\n"}},
        // Queued, but the feeder never writes while the machine is in alarm.
        {"read settings in alarm", "Alarm", command::ReadSettings{}, {}},
        {"read settings while running", "Run", command::ReadSettings{}, {}},
        {"read settings while homing", "Home", command::ReadSettings{}, {}},
        {"homing", "", command::RunMachineCommand{{true, 1}, MachineCommand::of(MachineCommandKind::Homing)}, {"$H\n"}},
        {"sleep", "", command::RunMachineCommand{{true, 1}, MachineCommand::of(MachineCommandKind::Sleep)}, {"$SLP\n"}},
        {"unlock", "", command::RunMachineCommand{{true, 1}, MachineCommand::of(MachineCommandKind::Unlock)}, {"$X\n"}},
        {"spindle off", "", command::RunMachineCommand{{true, 1}, MachineCommand::of(MachineCommandKind::SpindleOff)},
         {"M5\n"}},
    };
    for (const auto& c : cases) {
        // A new harness for each case keeps a line left in the feeder, or a homing cycle still
        // open, from holding back the next case.
        Harness h;
        if (!c.state.empty()) h.become_ready("<" + c.state + "|MPos:0.000,0.000,0.000>");
        h.take_output();
        h.handle(c.command);
        EXPECT_EQ(h.take_output(), c.written) << c.name;
    }
}

// Here the fake machine answers what is written, so the feeder moves on and the whole sequence can
// be compared, not just the first block.
TEST(ControllerHandle, FedLinesOneAfterAnother) {
    struct Case {
        std::string name;
        ControllerCommand command;
        std::vector<std::string> lines;
    };
    // Power is a percentage of the maximum and time is in milliseconds: 50 of 1000 gives S500 and
    // 2000 gives G4P2. A time of 0 means no dwell and no closing M5S0, so the beam stays on until
    // it is turned off. A NaN power becomes S0 instead of reaching the machine as text. In the
    // macro, the %msg line is not sent and X[1+2] is worked out to X3.
    const std::vector<Case> cases = {
        {"laser test 2 s", command::LaserTestOn{50, 2000, 1000}, {"G1F1", "M3S500", "G4P2", "M5S0"}},
        {"laser test untimed", command::LaserTestOn{50, 0, 1000}, {"G1F1", "M3S500"}},
        {"laser test rounding", command::LaserTestOn{33.3333, 0, 1000}, {"G1F1", "M3S333.333"}},
        {"laser test NaN", command::LaserTestOn{NAN, 10, 1000}, {"G1F1", "M3S0", "G4P0.01", "M5S0"}},
        {"laser test off untimed", command::LaserTestOff{}, {"M5S0"}},
        {"macro", command::RunMacro{"G21\n%msg hi\nG0 X[1+2]", {}}, {"G21", "G0 X3"}},
        {"coolant", command::RunMachineCommand{{}, [] {
                                                   // No modal report has come in, and M8 alone is
                                                   // expected.
                                                   // MoveAnswersWhenTheMachineAnswersTheLastLine covers
                                                   // the case where mist is already on and M9 has to go
                                                   // first.
                                                   auto m = MachineCommand::of(MachineCommandKind::SetCoolant);
                                                   m.flood = true;
                                                   return m;
                                               }()},
         {"M8"}},
    };
    for (const auto& c : cases) {
        Harness h;
        FakeGrbl grbl(h);
        h.handle(c.command);
        grbl.run();
        EXPECT_EQ(grbl.lines, c.lines) << c.name;
    }
}

// An untimed test is ended by feeding M5S0, but a line fed now would wait behind the 5 second
// dwell. Turning a timed test off therefore sends the soft reset byte, which GRBL acts on at once.
TEST(ControllerHandle, LaserTestOffResetsADwellingTimedTest) {
    Harness h;
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LaserTestOn{10, 5000, 1000});
    h.receive("ok");
    // The report shows the spindle on with M3 at S100, which is the test's 10 percent of 1000.
    h.receive("[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F1 S100]");
    h.take_output();
    h.handle(command::LaserTestOff{});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"\x18"});
    EXPECT_FALSE(h.c.timed_laser_test);
}

// One long run through a program's life; each step starts from the state the step before left, so
// the order of the commands cannot be changed freely.
TEST(ControllerHandle, EchoesAndWorkflowOfProgramCommands) {
    Harness h;
    // With no program running, a pause is still accepted and echoed, but there is no run whose
    // state could change.
    h.handle(command::PauseProgram{});
    auto events = h.take_events();
    EXPECT_EQ(echoes(events), std::vector<std::string_view>{"gcode:pause"});
    EXPECT_TRUE(workflow_changes(events).empty());

    h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\n")});
    events = h.take_events();
    auto loaded = events_of<event::ProgramLoaded>(events);
    ASSERT_EQ(loaded.size(), 1u);
    // Two lines were loaded but three are counted: the sender adds a closing dwell, the "G4 P0.5"
    // seen in the homing tests below.
    EXPECT_EQ(loaded[0].total, 3u);
    EXPECT_EQ(loaded[0].name, "job.nc");
    EXPECT_EQ(echoes(events), std::vector<std::string_view>{"gcode:load"});
    EXPECT_EQ(events_of<event::SingleBlockChanged>(events).size(), 1u);

    h.handle(command::StartProgram{});
    events = h.take_events();
    EXPECT_EQ(echoes(events), std::vector<std::string_view>{"gcode:start"});
    EXPECT_EQ(workflow_changes(events), std::vector<WorkflowState>{WorkflowState::Running});
    EXPECT_EQ(events_of<event::RunProgress>(events).size(), 1u);

    // Starting a run that is already running must not announce Running a second time.
    h.handle(command::StartProgram{});
    EXPECT_TRUE(workflow_changes(h.take_events()).empty());

    // Clears the program lines written by the start, so that only the resume byte is left to
    // compare.
    h.take_output();
    // A resume while running still writes "~", as the machine may be in a hold of its own, but the
    // workflow state stays as it is.
    h.handle(command::ResumeProgram{});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"~"});
    EXPECT_TRUE(workflow_changes(h.take_events()).empty());

    h.handle(command::PauseProgram{});
    events = h.take_events();
    EXPECT_EQ(workflow_changes(events), std::vector<WorkflowState>{WorkflowState::Paused});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"!"});

    h.handle(command::ResumeProgram{});
    events = h.take_events();
    EXPECT_EQ(workflow_changes(events), std::vector<WorkflowState>{WorkflowState::Running});

    // An unforced stop sets the workflow to Idle at once, while ProgramStopped has to wait until
    // the machine has finished the lines already sent.
    h.handle(command::StopProgram{false});
    events = h.take_events();
    EXPECT_EQ(echoes(events), std::vector<std::string_view>{"gcode:stop"});
    EXPECT_EQ(workflow_changes(events), std::vector<WorkflowState>{WorkflowState::Idle});
    // The machine runs out what it was sent: the run ends once it has.
    EXPECT_TRUE(events_of<event::ProgramStopped>(events).empty());
    ASSERT_TRUE(h.c.settling);
    // The count is copied before the loop because each "ok" may change it or clear settling
    // altogether. The Idle report comes after the last answer: an answered line is only accepted
    // by the machine, and its move may still be running.
    for (auto due = h.c.settling->unanswered; due > 0; --due) h.receive("ok");
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    EXPECT_EQ(events_of<event::ProgramStopped>(h.take_events()).size(), 1u);

    h.handle(command::UnloadProgram{});
    events = h.take_events();
    EXPECT_EQ(events_of<event::ProgramUnloaded>(events).size(), 1u);
    EXPECT_FALSE(h.c.sender.loaded());
}

// a.nc loads first, so the last check proves that a failed load also removes the program it was to
// replace.
TEST(ControllerHandle, FailedLoadLeavesNoProgram) {
    Harness h;
    h.handle(command::LoadProgram{"a.nc", {}, program("G0\n")});
    MemorySource failing("G0");
    failing.fail_open();
    // Drops the events of the good load, leaving only those of the failing one.
    h.take_events();
    h.handle(command::LoadProgram{"b.nc", {}, ProgramSourceHandle{failing.opener(), 0}});
    auto failed = events_of<event::ProgramLoadFailed>(h.c.events);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].name, "b.nc");
    EXPECT_EQ(failed[0].error, "no such file");
    EXPECT_FALSE(h.c.sender.loaded());
}

// Three requests are refused for three reasons, and each is reported exactly once, through the
// event that suits the command.
TEST(ControllerHandle, RefusedMachineCommandsReportAndWriteNothing) {
    Harness h;
    auto wcs = MachineCommand::of(MachineCommandKind::SelectWorkCoordinateSystem);
    wcs.name = "G59.1";
    h.handle(command::RunMachineCommand{{true, 1}, wcs});
    // Nothing beyond the kind is set, so there is no complete probing move to make. The refusal
    // comes as ProbingFinished carrying the request's reply id 2, which is why failed holds two
    // entries for three commands.
    auto probe = MachineCommand::of(MachineCommandKind::ProbeOnly);
    h.handle(command::RunMachineCommand{{true, 2}, probe});
    auto zero = MachineCommand::of(MachineCommandKind::SetWorkZero);
    // The machine has no axis Q. This refusal carries no message, unlike that of the work
    // coordinate system.
    zero.axes = {{'Q', 1}};
    h.handle(command::RunMachineCommand{{true, 3}, zero});
    EXPECT_TRUE(h.c.output.empty());
    auto failed = events_of<event::CommandFailed>(h.c.events);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].message, kNotWorkCoordinateSystem);
    EXPECT_EQ(failed[1].message, std::nullopt);
    auto probing = events_of<event::ProbingFinished>(h.c.events);
    ASSERT_EQ(probing.size(), 1u);
    EXPECT_EQ(probing[0].message, std::string(kProbingMoveIncomplete));
    EXPECT_EQ(probing[0].reply, (ReplyTo{true, 2}));
    // The refusals must not also be sent as plain replies, or the caller would hear of them twice.
    EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty());
}

// HomingChanged is raised when the tracker changes, not for each command. The second request finds
// homing already set, so it is echoed but raises no second event.
TEST(ControllerHandle, HomingMarksTheTrackerOnce) {
    Harness h;
    auto homing = MachineCommand::of(MachineCommandKind::Homing);
    h.handle(command::RunMachineCommand{{}, homing});
    h.handle(command::RunMachineCommand{{}, homing});
    auto changes = events_of<event::HomingChanged>(h.c.events);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].homing);
    EXPECT_EQ(echoes(h.c.events), (std::vector<std::string_view>{"homing", "homing"}));
}

// GRBL answers "$H" once the cycle is over, so its answer ends the cycle
// (a machine already at home never reports "Home"), and a line fed meanwhile
// waits behind it rather than taking its "ok".
TEST(ControllerHandle, TheAnswerToHomingEndsTheCycle) {
    struct Case {
        std::string name;
        std::string answer;
        bool alarm_first;  // the cycle failed: the alarm handling has cleared both flags
        bool homed;
    };
    const std::vector<Case> cases = {
        {"ok", "ok", false, true},
        {"homing disabled", "error:5", false, false},
        {"ok after an alarm", "ok", true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Harness h;
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        h.handle(command::RunMachineCommand{{}, MachineCommand::of(MachineCommandKind::Homing)});
        // This line must stay in the feeder: were it written now, the next "ok" could be taken for
        // its answer instead of the one to "$H".
        h.handle(command::FeedLines{{true, 1}, {"G0 X1"}});
        EXPECT_EQ(h.take_output(), (std::vector<std::string>{"$H\n"}));
        // Puts the tracker in the state that alarm handling leaves behind, without playing an
        // alarm. The late "ok" must then neither mark the machine homed nor raise an event.
        if (each.alarm_first) h.c.homing = HomingTracker{};
        h.take_events();

        h.receive(each.answer);
        auto changes = events_of<event::HomingChanged>(h.c.events);
        if (each.alarm_first) {
            EXPECT_TRUE(changes.empty());
        } else {
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_FALSE(changes[0].homing);
            EXPECT_EQ(changes[0].homed, each.homed);
        }
        EXPECT_FALSE(h.c.homing.homing);
        EXPECT_EQ(h.c.homing.homed, each.homed);
        // The answer was used up by "$H", so the request with id 1 is still open. Its line goes
        // out only now, and the second "ok" is the one that answers it.
        EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty());
        EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n"}));
        h.receive("ok");
        ASSERT_EQ(events_of<event::Reply>(h.c.events).size(), 1u);
    }
}

// The machine holds what it is sent during a homing cycle and takes it up
// once the cycle is over, after its answer to "$H": a program started or
// resumed meanwhile runs after the cycle, and emptying the feeder or
// stopping a jog does not end it. The cycle ends homed on that answer, and
// the program's lines are answered after it.
TEST(ControllerHandle, WhatIsAskedDuringAHomingCycleLeavesItsAnswerToIt) {
    struct Case {
        std::string name;
        std::function<void(Harness&)> before;  // before "$H"
        std::function<void(Harness&)> during;
        std::vector<std::string> written;      // by `during`
        std::uint64_t answered;                // program lines answered before "$H"
        std::uint64_t lines;                   // the program's lines, with the closing dwell
    };
    const std::vector<Case> cases = {
        {"a program started",
         [](Harness& h) { h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\n")}); },
         [](Harness& h) { h.handle(command::StartProgram{}); },
         {"G0 X1\n", "G0 X2\n", "G4 P0.5\n"}, 0, 3},
        {"a paused program resumed",
         [](Harness& h) {
             // M0 halts the stream after two lines, and the two oks below answer both. The case
             // therefore starts with 2 lines answered of 4: G0 X1, M0, G0 X2 and the closing
             // dwell.
             h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nM0\nG0 X2\n")});
             h.handle(command::StartProgram{});
             h.take_output();
             h.receive("ok");
             h.receive("ok");
         },
         [](Harness& h) { h.handle(command::ResumeProgram{}); },
         {"~", "G0 X2\n", "G4 P0.5\n"}, 2, 4},
        {"the feeder emptied",
         [](Harness&) {},
         [](Harness& h) {
             // The line waits behind "$H" and was never written. Emptying the feeder drops it, so
             // nothing is written for it and the machine owes it no answer.
             h.handle(command::FeedLines{{true, 7}, {"G0 X1"}});
             h.handle(command::StopFeeder{});
         },
         {}, 0, 0},
        {"a jog stopped", [](Harness&) {}, [](Harness& h) { h.handle(command::StopJog{}); }, {"\x85"}, 0, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Harness h;
        h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
        each.before(h);
        h.handle(command::RunMachineCommand{{}, MachineCommand::of(MachineCommandKind::Homing)});
        EXPECT_EQ(h.take_output(), (std::vector<std::string>{"$H\n"}));
        each.during(h);
        EXPECT_EQ(h.take_output(), each.written);
        // Drops the events of the setup, so that any HomingChanged or Reply found later was caused
        // by the answer to "$H".
        h.take_events();

        h.receive("ok");
        auto changes = events_of<event::HomingChanged>(h.c.events);
        EXPECT_EQ(changes.size(), 1u);
        for (const auto& change : changes) {
            EXPECT_FALSE(change.homing);
            EXPECT_TRUE(change.homed);
        }
        EXPECT_TRUE(h.c.homing.homed);
        EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty());
        // The answer to "$H" must not be counted for the program. If it were, received would run
        // one line ahead for the rest of the run.
        EXPECT_EQ(h.c.sender.received, each.answered);

        // Each further "ok" must move the count by exactly one. For the program started during
        // homing that is 1, 2, 3; cases without a program have 0 lines and skip the loop.
        for (std::uint64_t line = each.answered + 1; line <= each.lines; ++line) {
            h.receive("ok");
            EXPECT_EQ(h.c.sender.received, line);
        }
        // Nothing may be left waiting for an answer, or the next "ok" would be matched to the
        // wrong line.
        EXPECT_TRUE(h.c.in_flight_replies.empty());
        EXPECT_TRUE(h.c.dropped_fed_lines.empty());
    }
}

TEST(ControllerHandle, MoveAnswersWhenTheMachineAnswersTheLastLine) {
    Harness h;
    auto move = MachineCommand::of(MachineCommandKind::SetCoolant);
    move.mist = false;
    move.flood = true;
    // Tells the controller that mist, M7, is on. Since M9 turns off all coolant, asking for flood
    // without mist takes two lines: M9 first, then M8. In the other order, M9 would turn the flood
    // off again.
    h.receive("[GC:G0 G54 G17 G21 G90 G94 M5 M7 T0 F0 S0]");
    h.handle(command::RunMachineCommand{{true, 21}, move});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"M9\n"});
    h.receive("ok");
    // The first "ok" only releases the second line. The request is answered after the last one, so
    // a reply means that the machine took the whole command.
    EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty());
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"M8\n"});
    h.receive("ok");
    auto answered = events_of<event::Reply>(h.c.events);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 21u);
}

// Plays the machine: answers every written line, first with the scripted
// replies, then "ok"; returns the lines it received.
std::vector<std::string> answer_lines(Harness& h, std::vector<std::string> answers) {
    std::vector<std::string> lines;
    std::size_t next = 0;
    // Answering a block can make the feeder write the next one, so the output is taken again until
    // an answer brings nothing new.
    while (!h.c.output.empty()) {
        for (const auto& block : h.take_output()) {
            // Drops the last character, the newline. This suits fed lines only: a lone realtime
            // byte would turn into an empty string.
            lines.push_back(block.substr(0, block.size() - 1));
            // Answers are handed out in the order the lines arrive, so {"error:7", "ok"} rejects
            // the first line and accepts the second.
            h.receive(next < answers.size() ? answers[next++] : "ok");
        }
    }
    return lines;
}

struct SettingsCase {
    std::string name;
    std::string state;
    ControllerCommand command;
    std::vector<std::string> fed;  // lines the machine receives
    std::vector<std::string> answers;  // replies, in order; the rest "ok"
    // The text the reply must carry; nullopt means the request succeeded.
    std::optional<std::string> error;
};

TEST(ControllerHandle, SettingsWritesFollowTheStopRuleAndAnswerAfterTheMachine) {
    const std::string not_stopped = "The machine must be stopped to change its settings.";
    MachineSettingsChange change;
    change.hard_limits = true;
    change.soft_limits = true;
    MachineSettingsChange bad;
    // A negative steps value is refused before any line is built, so its case expects no fed lines
    // at all.
    bad.steps_per_mm = std::vector<AxisValue>{{'X', -1}};
    // The state is checked before the content: in "Jog" even the invalid key "x" gets the
    // not-stopped text. Each write that gets through ends with "$$", which reads the settings
    // back. A firmware error does not end the batch: after error:7 for $100, $101 is still written
    // and the reply names both. Hard limits, $21, go out before soft limits, $20.
    const std::vector<SettingsCase> cases = {
        {"hold refuses", "Hold", command::WriteSettings{{true, 1}, {{"$100", "80"}}}, {}, {}, not_stopped},
        {"hold refuses before any error", "Jog", command::WriteSettings{{true, 1}, {{"x", "80"}}}, {}, {}, not_stopped},
        {"door writes", "Door", command::WriteSettings{{true, 1}, {{"$100", "80"}, {"$101", "81"}}},
         {"$100=80", "$101=81", "$$"}, {}, std::nullopt},
        // The stop rule lets the write through, but the feeder writes nothing
        // in alarm: the request hears why instead of waiting.
        {"alarm answers", "Alarm", command::WriteSettings{{true, 1}, {{"$100", "80"}}}, {}, {},
         "The machine is in alarm."},
        {"not settings", "Idle", command::WriteSettings{{true, 1}, {{"$1000", "1"}}}, {}, {},
         "These are not controller settings."},
        {"firmware error is a failure", "Idle", command::WriteSettings{{true, 1}, {{"$100", "80"}, {"$101", "81"}}},
         {"$100=80", "$101=81", "$$"}, {"error:7", "ok"}, "Not written: $100=80 (error:7). Written: $101=81."},
        {"empty change", "Idle", command::WriteMachineSettings{{true, 1}, {}}, {"$$"}, {}, std::nullopt},
        {"machine settings order", "", command::WriteMachineSettings{{true, 1}, change}, {"$21=1", "$20=1", "$$"}, {},
         std::nullopt},
        {"machine settings error", "Idle", command::WriteMachineSettings{{true, 1}, bad}, {}, {},
         "stepsPerMM must be a number of 0 or more."},
        {"laser mode", "Idle", command::SetLaserMode{{true, 1}, true}, {"$32=1", "$$"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Harness h;
        if (!c.state.empty()) h.become_ready("<" + c.state + "|MPos:0.000,0.000,0.000>");
        h.take_output();
        h.handle(c.command);
        EXPECT_EQ(answer_lines(h, c.answers), c.fed) << c.name;
        auto answered = events_of<event::Reply>(h.c.events);
        // Written, refused or failed, a request gets exactly one reply; none would leave the
        // caller waiting.
        ASSERT_EQ(answered.size(), 1u) << c.name;
        EXPECT_EQ(answered[0].error, c.error) << c.name;
    }
}

// The reply comes with the answer to the setting itself. The "$$" that follows is written but not
// waited for.
TEST(ControllerHandle, SettingsWriteIsAnsweredOnlyAfterTheMachineAnswers) {
    Harness h;
    h.handle(command::WriteSettings{{true, 4}, {{"$110", "500"}}});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$110=500\n"});
    EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty());
    h.receive("ok");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$$\n"});
    EXPECT_EQ(events_of<event::Reply>(h.c.events).size(), 1u);
}

// What the controller or its owner asks the machine for itself (the settings
// once it is first ready, the build info) is their own business: the answer
// is no request's, whatever was asked meanwhile.
TEST(OwnQuery, ItsAnswerIsNotTakenForARequestMadeMeanwhile) {
    struct Case {
        std::string name;
        // Brings the controller to the point where its query is written and not yet answered.
        std::function<void(Harness&)> ask;
        std::string query;
        std::vector<std::string> answer;
        ControllerCommand request;
        std::string request_line;
    };
    const std::vector<Case> cases = {
        {"the settings of a machine first ready", [](Harness& h) { h.receive("<Idle|MPos:0.000,0.000,0.000>"); },
         "$$\n", {"$0=10", "ok"}, command::WriteSettings{{true, 4}, {{"$110", "500"}}}, "$110=500\n"},
        {"the build info",
         [](Harness& h) {
             // Getting ready first puts the settings query behind it, so "$I" is the only query
             // waiting.
             h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
             h.handle(command::WriteQuery{"$I"});
         },
         "$I\n", {"[VER:1.1h.20190825:]", "ok"}, command::FeedLines{{true, 1}, {"G0 X1"}}, "G0 X1\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        c.ask(h);
        EXPECT_EQ(h.take_output(), std::vector<std::string>{c.query}) << c.name;
        h.handle(c.request);
        EXPECT_TRUE(h.take_output().empty()) << c.name << ": fed while the query waits";
        // The closing "ok" ends the query and lets the request's line out, but must not answer the
        // request. Only the "ok" after that line does.
        for (const auto& line : c.answer) h.receive(line);
        EXPECT_TRUE(events_of<event::Reply>(h.c.events).empty()) << c.name;
        EXPECT_EQ(h.take_output(), std::vector<std::string>{c.request_line}) << c.name;
        h.receive("ok");
        EXPECT_EQ(events_of<event::Reply>(h.c.events).size(), 1u) << c.name;
    }
}

// The program's lines go out while "$$" is still unanswered, so three answers are due for two
// program lines. The first belongs to the query; counting it for the program would leave received
// and sent unequal at the end.
TEST(OwnQuery, AProgramStreamedWhileItWaitsKeepsItsCountAndFreesTheFeeder) {
    Harness h;
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::LoadProgram{"p", {}, program("G0 X1\n")});
    h.handle(command::StartProgram{});
    h.take_output();
    for (int i = 0; i < 3; ++i) h.receive("ok");  // the query's, the line's, the closing wait's
    EXPECT_EQ(h.c.sender.received, h.c.sender.sent);
    EXPECT_TRUE(h.c.in_flight_replies.empty());
}

TEST(OwnQuery, ARestartForgetsIt) {
    Harness h;
    h.receive("<Idle|MPos:0.000,0.000,0.000>");
    h.take_output();
    // Stays in the feeder, because the "$$" sent at the first status report has not been answered.
    h.handle(command::FeedLines{{true, 1}, {"G0 X1"}});
    // This greeting is printed when GRBL starts, so whatever was asked before it will never be
    // answered.
    h.receive("Grbl 1.1h ['$' for help]");
    // The line queued behind the query was meant for the machine before its
    // restart: it is dropped and answered.
    auto answered = events_of<event::Reply>(h.c.events);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].error, "The controller restarted.");
    h.c.events.clear();
    // Nothing waits for the forgotten query: the next line goes out at once.
    h.handle(command::FeedLines{{true, 2}, {"G0 X2"}});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X2\n"});
    h.receive("ok");
    answered = events_of<event::Reply>(h.c.events);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 2u);
    EXPECT_FALSE(answered[0].error);
}

// The machine ignores a feed hold while it homes and afterwards runs the lines
// it holds: a pause then leaves the run running for the apps (a pause at any
// other time is in EchoesAndWorkflowOfProgramCommands).
TEST(ControllerHandle, APauseDuringAHomingCycleLeavesTheRunRunning) {
    Harness h;
    h.become_ready("<Idle|MPos:0.000,0.000,0.000>");
    h.handle(command::RunMachineCommand{{true, 1}, MachineCommand::of(MachineCommandKind::Homing)});
    h.handle(command::LoadProgram{"job.nc", {}, program("G0 X1\nG0 X2\n")});
    h.handle(command::StartProgram{});
    h.take_events();
    h.take_output();
    h.handle(command::PauseProgram{});
    auto events = h.take_events();
    EXPECT_EQ(echoes(events), std::vector<std::string_view>{"gcode:pause"});
    EXPECT_TRUE(workflow_changes(events).empty());
    EXPECT_EQ(h.c.workflow, WorkflowState::Running);
    // The hold byte is written all the same; only the state shown to the apps stays Running.
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"!"});
}

// While a program runs, its sender owns the line to the machine, so starting the feeder must write
// nothing.
TEST(ControllerHandle, StartFeederIsIgnoredWhileRunning) {
    Harness h;
    h.handle(command::LoadProgram{"p", {}, program("G0 X1\n")});
    h.handle(command::StartProgram{});
    h.take_output();
    h.handle(command::StartFeeder{});
    EXPECT_TRUE(h.take_output().empty());
}

// The options are a variant, so the held alternative shows which kind is now in force.
TEST(ControllerHandle, SetToolChangeOptionsReplacesThem) {
    Harness h;
    h.handle(command::SetToolChangeOptions{ToolChangePass{}});
    EXPECT_TRUE(std::holds_alternative<ToolChangePass>(h.c.tool_change_options));
}

}  // namespace
}  // namespace cnc::controller
