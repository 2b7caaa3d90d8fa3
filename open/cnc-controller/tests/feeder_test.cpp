/*
 * Drives the line feeder and the macro expansion behind it: texts become single lines, expressions
 * in them are replaced, one line goes to the machine at a time, and the request that brought the
 * lines gets one answer at the end. The tests put lines in by enqueue_run or by a command, then
 * play the machine by handing reply lines to the harness. Written blocks are read from the
 * controller's output, and answers and drop notices from its events. Both reads through the
 * harness empty what they read, so a later check sees just what happened since the last one.
 */
#include "cnc/controller/feeder.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using gcode::Value;
using testing::events_of;
using testing::FakeGrbl;
using testing::Harness;

// Takes the whole event queue and keeps the replies, so events of other kinds are lost with it. A
// test that also wants a FeederDropped event takes the events once itself and picks both kinds out
// of that copy.
std::vector<event::Reply> replies(Harness& h) { return events_of<event::Reply>(h.take_events()); }

TEST(Feeder, SplitsTextsIntoLinesAndFeedsOneLinePerReply) {
    Harness h;
    // The blank line, the text of spaces and the trailing carriage returns yield nothing, so four
    // lines remain: G91, G0 X1, G0 Y1 and G90. The first is written at once, which leaves 3 in the
    // queue.
    enqueue_run(h.c, {"G91\r\n\nG0 X1", "  ", "G0 Y1\nG90\r"}, PendingReply::none(), {});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G91\n"});
    EXPECT_EQ(feeder_status(h.c.feeder), (FeederSnapshot{std::nullopt, 3, false, true}));
    h.receive("ok");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"});
    h.receive("ok");
    h.receive("ok");
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 Y1\n", "G90\n"}));
    // The third ok answered G0 Y1 and let G90 out, so G90 is still unanswered here. The flag is
    // false all the same, because the queue behind it is empty.
    EXPECT_FALSE(h.c.feeder.pending);
    auto written = events_of<event::DataWritten>(h.c.events);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0].origin, WriteOrigin::Feeder);
}

TEST(Feeder, MessageThenM0HoldsWithTheExpandedMessage) {
    Harness h;
    // The parser state report supplies the tool number: its T3 is what [tool] in the message
    // expands to.
    h.receive("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T3 F0 S0]");
    enqueue_run(h.c, {"%msg Change to T[tool]\nM0\nG0 X1"}, PendingReply::none(), {});
    // The message line writes nothing itself; its text is kept for the next hold, which M0 causes
    // as soon as it is written.
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"M0\n"});
    ASSERT_TRUE(h.c.feeder.hold_reason);
    EXPECT_EQ(*h.c.feeder.hold_reason, (HoldReason{"M0", "Change to T3", false}));
    // The ok to M0 does not end the hold. G0 X1 stays queued until the feeder is started, which
    // first sends the cycle start byte, as the machine itself is waiting in its M0.
    h.receive("ok");
    EXPECT_TRUE(h.take_output().empty());
    h.handle(command::StartFeeder{});
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"~", "G0 X1\n"}));
}

TEST(MacroExpansion, LinesAsWritten) {
    struct Case {
        std::string line;
        std::string written;
        std::optional<std::string> hold;  // feeder hold code
    };
    // With a machine position of 4.5 and a work offset of 2, posx is 2.5, so posx + 1 gives 3.5.
    // An expression that cannot be resolved stays in the line with its brackets. M00 goes out as
    // written but holds under the code M0, while M6 is put in parentheses, so that the machine
    // reads it as a comment and still gets T2.
    const std::vector<Case> cases = {
        {"G0 X[posx + 1] (move)", "G0 X3.5", {}},
        {"G0 X[mposx] ; rest", "G0 X4.5", {}},
        {"G1 F[modal.units == 'G21' ? 100 : 4]", "G1 F100", {}},
        {"G0 X[nosuch]", "G0 X[nosuch]", {}},
        {"M1", "M1", "M1"},
        {"M00", "M00", "M0"},
        {"M6 T2", "(M6) T2", "M6"},
        {"%wait 2", "G4 P2", {}},
        {"%wait", "G4 P0.5", {}},
    };
    for (const auto& c : cases) {
        Harness h;
        // Gives the position and offset the expressions use, and gets the settings query answered
        // so that it does not stand in the way of the line under test. No parser state is
        // reported, so the modal.units case relies on the units being G21 before any report.
        h.become_ready("<Idle|MPos:4.500,0.000,0.000|WCO:2.000,0.000,0.000>");
        h.take_output();
        enqueue_run(h.c, {c.line}, PendingReply::none(), {});
        EXPECT_EQ(h.take_output(), std::vector<std::string>{c.written + "\n"}) << c.line;
        std::optional<std::string> hold;
        if (h.c.feeder.hold_reason) hold = h.c.feeder.hold_reason->data;
        EXPECT_EQ(hold, c.hold) << c.line;
    }
}

// The default option, used by the case table above, turns the same line into (M6) T2 and holds;
// here the machine handles the tool change, so the feeder goes on without a hold.
TEST(MacroExpansion, M6PassesThroughUnchangedWhenSoConfigured) {
    Harness h(ToolChangePass{});
    enqueue_run(h.c, {"M6 T2"}, PendingReply::none(), {});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"M6 T2\n"});
    EXPECT_FALSE(h.c.feeder.hold_reason);
}

TEST(MacroExpansion, RunsKeepTheirOwnContextsAndShareGlobal) {
    Harness h;
    // The statement line is evaluated and not written, so the first block out is the move after
    // it. The second run has no a of its own and keeps [a] as text, but finds n through the shared
    // global object.
    enqueue_run(h.c, {"% a = 5, global.n = 7\nG0 X[a] Y[global.n]"}, PendingReply::none(), {});
    enqueue_run(h.c, {"G0 X[a] Y[global.n]"}, PendingReply::none(), {});
    h.receive("ok");
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X5 Y7\n", "G0 X[a] Y7\n"}));
    // The sender sees the shared global too.
    h.handle(command::LoadProgram{"p", {gcode::Entry{"b", Value::number(2)}}, testing::program("G0 X[b] Y[global.n]\n")});
    h.handle(command::StartProgram{});
    // The dwell is not in the program's text; the controller adds it after the last line. Both
    // blocks go out without a reply in between, unlike the feeder's lines.
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X2 Y7\n", "G4 P0.5\n"}));
}

TEST(MacroExpansion, StatementAndMessageRunsWriteNothing) {
    Harness h;
    // Neither line reaches the machine, so no ok will ever come to complete the request. It has to
    // be answered when the last line is used up, or the client would wait forever.
    enqueue_run(h.c, {"%msg Hello [1+1]\n% x = 3"}, PendingReply::plain({true, 4}), {});
    EXPECT_TRUE(h.c.output.empty());
    EXPECT_EQ(h.c.pending_message, "Hello 2");
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 4u);
    EXPECT_FALSE(answered[0].error);
    // Nothing at all to feed is answered at once too.
    h.handle(command::FeedLines{{true, 5}, {"  ", "\r\n"}});
    answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 5u);
    EXPECT_FALSE(answered[0].error);
}

// The pause comes as soon as the first line is written, not when it is answered, and the hold
// names that line. G0 X2 is not sent.
TEST(MacroExpansion, SingleBlockPausesTheProgramAfterEachLine) {
    Harness h;
    h.handle(command::LoadProgram{"p", {}, testing::program("G0 X1\nG0 X2\n")});
    h.handle(command::SetSingleBlock{true});
    h.handle(command::StartProgram{});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"});
    EXPECT_EQ(h.c.workflow, WorkflowState::Paused);
    EXPECT_EQ(h.c.sender.hold_reason, (HoldReason{"single-block", "G0 X1", false}));
}

TEST(Feeder, AlarmStopsFeedingButOnlyTheExactState) {
    for (std::string state : {"Alarm", "Alarm:1", "alarm"}) {
        Harness h;
        h.become_ready("<" + state + "|MPos:0.000,0.000,0.000>");
        h.take_output();
        h.take_events();
        enqueue_run(h.c, {"G0 X1\nG0 X2"}, PendingReply::plain({true, 3}), {});
        // The expected outcome follows the state as the parser stored it, not the text sent. Just
        // the exact word Alarm blocks feeding; a different spelling or case lets the first line
        // through.
        bool alarm = h.c.machine.status.state == "Alarm";
        if (alarm) {
            EXPECT_TRUE(h.c.output.empty()) << state;
            // The lines are discarded rather than kept, so they cannot start moving the machine
            // once the alarm is cleared.
            EXPECT_TRUE(h.c.feeder.queue.empty());
            auto answered = replies(h);
            ASSERT_EQ(answered.size(), 1u) << state;
            EXPECT_EQ(answered[0].error, "The machine is in alarm.");
        } else {
            EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"}) << state;
        }
    }
}

TEST(Feeder, MultiLineRunAnswersOnceWithTheFirstError) {
    struct Case {
        std::vector<std::string> answers;
        std::optional<std::string> error;
    };
    // The three answers belong to M9, M8 and G0 X1, which come from two texts of one request. An
    // error does not cut the run short: in the second case error:20 is remembered while the other
    // lines are still fed, and the later error:22 does not replace it.
    const std::vector<Case> cases = {
        {{"ok", "ok", "ok"}, std::nullopt},
        {{"error:20", "ok", "error:22"}, "error:20"},
        {{"ok", "ok", "error:9"}, "error:9"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.handle(command::FeedLines{{true, 11}, {"M9\nM8", "G0 X1"}});
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_TRUE(replies(h).empty()) << "answered before the last line";
            h.receive(c.answers[i]);
        }
        auto answered = replies(h);
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].id, 11u);
        EXPECT_EQ(answered[0].error, c.error);
    }
}

TEST(Feeder, RequestsQueuedBackToBackGetTheirOwnAnswers) {
    Harness h;
    h.handle(command::FeedLines{{true, 1}, {"G0 X1"}});
    h.handle(command::FeedLines{{true, 2}, {"G0 X2"}});
    // The second line waits for the answer to the first.
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X1\n"}));
    // The error completes the first request alone; the second one's line is still sent, and its
    // own ok decides its answer.
    h.receive("error:15");
    auto first = replies(h);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, 1u);
    EXPECT_EQ(first[0].error, "error:15");
    EXPECT_EQ(h.take_output(), (std::vector<std::string>{"G0 X2\n"}));
    h.receive("ok");
    auto second = replies(h);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, 2u);
    EXPECT_FALSE(second[0].error);
}

// Handling a reply can itself add to the queue, here the settings read-back after a successful
// write. If both that step and the reply sent a line, two would be in flight and the answers would
// no longer match the lines.
TEST(Feeder, AnAnswerThatQueuesALineStillSendsOneAtATime) {
    Harness h;
    h.handle(command::WriteSettings{{true, 1}, {{"$110", "500"}}});
    h.handle(command::FeedLines{{true, 2}, {"G0 X1"}});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$110=500\n"});
    h.receive("ok");  // answers the write and queues the read-back behind G0 X1
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"});
    h.receive("ok");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$$\n"});
    h.receive("ok");
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].id, 1u);
    EXPECT_EQ(answered[1].id, 2u);
}

// FluidNC refuses one line of a settings write and takes the others, before
// and after it: the answer says which was refused and which were written.
TEST(Feeder, ASettingsWriteWithARefusedLineNamesWhatWasWrittenAndWhatWasNot) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"one refused", {"ok", "error:162", "ok"},
         "Not written: $110=99999 (error:162). Written: $100=250, $111=500."},
        {"all refused", {"error:162", "error:3", "error:162"},
         "Not written: $100=250 (error:162), $110=99999 (error:3), $111=500 (error:162). Nothing was written."},
        {"all written", {"ok", "ok", "ok"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Harness h;
        h.handle(command::WriteSettings{{true, 1}, {{"$100", "250"}, {"$110", "99999"}, {"$111", "500"}}});
        std::vector<std::string> written;
        for (const auto& answer : c.answers) {
            // A line is written when the one before it has been answered, so the output is
            // collected before each answer. Whatever follows the last answer, such as a read-back
            // of the settings, is left out of the comparison.
            for (auto& block : h.take_output()) written.push_back(block);
            h.receive(answer);
        }
        EXPECT_EQ(written, (std::vector<std::string>{"$100=250\n", "$110=99999\n", "$111=500\n"})) << c.name;
        auto answered = replies(h);
        ASSERT_EQ(answered.size(), 1u) << c.name;
        EXPECT_EQ(answered[0].error, c.reply) << c.name;
        // The record of the write is removed with its answer, whether its lines were taken or
        // refused.
        EXPECT_TRUE(h.c.settings_writes.empty()) << c.name;
    }
    // A single line's answer is its own error, as it stands.
    Harness one;
    one.handle(command::WriteSettings{{true, 1}, {{"$110", "99999"}}});
    one.receive("error:162");
    auto answered = replies(one);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].error, "error:162");
}

TEST(Feeder, AControllerRestartForgetsTheLineInFlight) {
    Harness h;
    // Gets the settings query sent and answered beforehand. Otherwise the greeting below would
    // bring it on, and the check that nothing is written after the restart would fail.
    on_controller_ready(h.c);
    h.take_output();
    h.receive("ok");  // the settings query
    h.handle(command::FeedLines{{true, 1}, {"G0 X1"}});
    h.handle(command::FeedLines{{true, 2}, {"G0 X2"}});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 X1\n"});
    h.handle(command::Realtime{RealtimeKind::SoftReset, 0});
    h.take_output();
    h.receive("Grbl 1.1h ['$' for help]");
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].id, 1u);
    // G0 X1 was already with the machine, so its fate is unknown and the error says so; the line
    // still in the queue gets a different text, because it was never sent.
    EXPECT_EQ(answered[0].error, "The controller restarted before it answered.");
    // What was queued for the machine as it stood before the restart does
    // not run on the restarted one: it is dropped and answered.
    EXPECT_EQ(answered[1].id, 2u);
    EXPECT_EQ(answered[1].error, "The controller restarted.");
    EXPECT_TRUE(h.take_output().empty());
}

TEST(Feeder, AControllerRestartDropsTheQueueAndTellsWhat) {
    Harness h;
    on_controller_ready(h.c);
    h.take_output();
    h.receive("ok");  // the settings query
    h.handle(command::FeedLines{{true, 1}, {"G0 X1"}});
    h.handle(command::FeedLines{{true, 2}, {"G0 X2"}});
    // A macro has no request to answer, so the FeederDropped event is what tells of its lost
    // lines. G0 X1 is not listed there, as it had already been written.
    h.handle(command::RunMacro{"G0 Y1\nG0 Y2", {}});
    h.take_output();
    h.take_events();
    h.receive("Grbl 1.1h ['$' for help]");
    auto events = h.take_events();
    auto answered = events_of<event::Reply>(events);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[1].id, 2u);
    EXPECT_EQ(answered[1].error, "The controller restarted.");
    auto dropped = events_of<event::FeederDropped>(events);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].reason, "The controller restarted.");
    EXPECT_EQ(dropped[0].lines, (std::vector<std::string>{"G0 X2", "G0 Y1", "G0 Y2"}));
    // Stray answers after the restart must not bring any dropped line back.
    h.receive("ok");
    h.receive("ok");
    EXPECT_TRUE(h.take_output().empty());
    EXPECT_EQ(feeder_status(h.c.feeder), (FeederSnapshot{std::nullopt, 0, false, false}));
}

// Homing moves the machine to its origin; a zero or a move queued before it
// would run there.
TEST(Feeder, HomingDropsTheQueueAndTheAnswerOfTheFedLineIsNotItsOwn) {
    Harness h;
    h.become_ready("<Idle|MPos:-100.000,-100.000,0.000>");
    h.handle(command::FeedLines{{true, 1}, {"G0 Z5"}});
    h.handle(command::FeedLines{{true, 2}, {"G10 L20 P1 X0 Y0"}});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 Z5\n"});
    h.take_events();
    // Homing is written past the queue while G0 Z5 is still unanswered, so two answers are due.
    // They come in the order of writing: the first belongs to the move and must leave the homing
    // flag set, the second ends the cycle.
    h.handle(command::RunMachineCommand{{}, MachineCommand::of(MachineCommandKind::Homing)});
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"$H\n"});
    auto events = h.take_events();
    auto dropped = events_of<event::FeederDropped>(events);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].reason, "Homing started.");
    EXPECT_EQ(dropped[0].lines, std::vector<std::string>{"G10 L20 P1 X0 Y0"});
    h.receive("ok");  // G0 Z5's answer
    EXPECT_TRUE(h.c.homing.homing);
    h.receive("ok");  // the cycle's end
    EXPECT_FALSE(h.c.homing.homing);
    EXPECT_TRUE(h.take_output().empty());
}

// Lines queued by an app that went away must not run later, when another
// app unlocks or waits; the others' lines go on.
TEST(Feeder, TheLinesOfAnAppThatWentAwayAreDroppedAndTheOthersKept) {
    Harness h;
    // Lines are marked with the owner set at the moment they are queued, macros included. The name
    // is cleared again before the owner is forgotten, so the drop goes by these marks.
    h.c.feed_owner = "a";
    h.handle(command::FeedLines{{true, 1}, {"G4 P1\nG0 X1"}});
    h.handle(command::RunMacro{"G0 X2\nG0 X3", {}});
    h.c.feed_owner = "b";
    h.handle(command::FeedLines{{true, 2}, {"G0 Y1"}});
    h.c.feed_owner.clear();
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G4 P1\n"});
    h.take_events();
    h.handle(command::ForgetOwner{"a"});
    auto events = h.take_events();
    auto dropped = events_of<event::FeederDropped>(events);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].reason, "The app that sent them went away.");
    EXPECT_EQ(dropped[0].lines, (std::vector<std::string>{"G0 X1", "G0 X2", "G0 X3"}));
    EXPECT_TRUE(events_of<event::Reply>(events).empty());  // its line is still with the machine
    h.receive("ok");
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 1u);
    // The machine accepted G4 P1, yet the request reports an error because its second line was
    // dropped. The same ok frees the feeder for the other owner's line.
    EXPECT_EQ(answered[0].error, "The app that sent them went away.");
    EXPECT_EQ(h.take_output(), std::vector<std::string>{"G0 Y1\n"});
    h.receive("ok");
    answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 2u);
    EXPECT_FALSE(answered[0].error);
    // Nothing of this owner is left in the queue, so there is neither a drop notice nor an answer.
    h.handle(command::ForgetOwner{"b"});
    EXPECT_TRUE(h.take_events().empty());
}

TEST(Feeder, ResetAnswersEveryDroppedRequest) {
    Harness h;
    h.handle(command::FeedLines{{true, 1}, {"G0 X1\nG0 X2"}});
    h.handle(command::FeedLines{{true, 2}, {"G0 X3"}});
    // The first field of the reply target says whether an answer is wanted; with false the line is
    // dropped without a reply, hence two answers for three requests.
    h.handle(command::FeedLines{{false, 3}, {"G0 X4"}});
    h.take_events();
    // Unlike a forgotten owner, a stop answers at once even for the request whose first line is
    // still with the machine. The ok that comes later must then not produce a second answer.
    h.handle(command::StopFeeder{});
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].id, 1u);
    EXPECT_EQ(answered[1].id, 2u);
    EXPECT_EQ(answered[0].error, "Stopped.");
    EXPECT_TRUE(h.c.feeder.queue.empty());
    // A late answer to the line already written is nobody's.
    h.receive("ok");
    EXPECT_TRUE(replies(h).empty());
}

TEST(Feeder, ResetAnswersTheRequestWhoseLastLineWasWritten) {
    Harness h;
    h.handle(command::FeedLines{{true, 5}, {"G0 X1"}});
    h.take_events();
    // Starting clears the feeder even with no program loaded. The queue is already empty here, so
    // the request is known just through its line in flight and would go unanswered if the queue
    // alone were searched.
    h.handle(command::StartProgram{});
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, 5u);
    EXPECT_TRUE(answered[0].error);
}

TEST(Feeder, LineBreakInsideALineIsRefused) {
    Harness h;
    // Texts are split at line feeds, so a carriage return inside a line survives the split. GRBL
    // ends a line at it too and would run M3 S1000 as a command of its own. The whole request is
    // refused, G0 X2 included.
    h.handle(command::FeedLines{{true, 6}, {"G0 X1\rM3 S1000\nG0 X2"}});
    EXPECT_TRUE(h.c.output.empty());
    auto answered = replies(h);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_TRUE(answered[0].error);
    EXPECT_NE(answered[0].error->find("line break"), std::string::npos);
    EXPECT_TRUE(h.c.feeder.queue.empty());

    // Without a request waiting, the feeder holds with the error for the user.
    Harness macro;
    // The break is written as an escape in a string expression and appears when the line is
    // expanded, so looking at the text as queued would not find it.
    macro.handle(command::RunMacro{"G0 X[\"1\\r\\nM3\"]\nG0 X2", {}});
    EXPECT_TRUE(macro.c.output.empty());
    ASSERT_TRUE(macro.c.feeder.hold_reason);
    EXPECT_TRUE(macro.c.feeder.hold_reason->err);
}

TEST(Feeder, ClosedPortWritesNothingAndAnswers) {
    // One line and several lines both get a single answer, and nothing stays queued for the next
    // link.
    for (std::string text : {"G0 X1", "G0 X1\nG0 X2"}) {
        Harness h;
        h.c.link_ended();
        h.handle(command::FeedLines{{true, 9}, {text}});
        EXPECT_TRUE(h.c.output.empty());
        auto answered = replies(h);
        ASSERT_EQ(answered.size(), 1u) << text;
        EXPECT_EQ(answered[0].error, "The machine is not connected.");
        EXPECT_TRUE(h.c.feeder.queue.empty());
    }
}

TEST(MacroContext, HoldsTheMachineState) {
    Harness h;
    h.receive("<Idle|MPos:1.000,-2.500,-0.000,4|WCO:1.000,0.000,0.000>");
    h.receive("[GC:G1 G55 G17 G20 G91 G94 M3 M7 M8 T4 F100 S1000]");
    h.receive("[G54:1.000,2.000,3.000]");
    h.receive("[PRB:1.000,2.000,3.000:1]");
    h.receive("[TLO:0.500]");
    gcode::ExpressionContext context;
    // Values given by the caller keep their place in the context, but the limits are turned into
    // numbers: the text 12.5 becomes 12.5, and abc, which is no number, becomes 0.
    context.push_back(gcode::Entry{"xmax", Value::string("12.5")});
    context.push_back(gcode::Entry{"ymin", Value::string("abc")});
    build_macro_context(h.c, context);
    auto number = [&](std::string_view name) { return gcode::context_get(context, name)->as_number(); };
    EXPECT_EQ(context[0].name, "xmax");
    EXPECT_EQ(number("xmax"), 12.5);
    EXPECT_EQ(number("ymin"), 0);
    EXPECT_EQ(number("mposx"), 1);
    EXPECT_EQ(number("mposy"), -2.5);
    EXPECT_EQ(number("mposz"), 0);
    EXPECT_EQ(number("mposa"), 4);
    // The report has four axes, so the fourth value becomes mposa and the absent c axis reads 0.
    // The work position is the machine position less the offset: 1 - 1 = 0 for x.
    EXPECT_EQ(number("mposc"), 0);
    EXPECT_EQ(number("posx"), 0);
    EXPECT_EQ(number("tool"), 4);
    const auto& modal = gcode::context_get(context, "modal")->as_object();
    ASSERT_EQ(modal.size(), 9u);
    EXPECT_EQ(modal[1].value.as_string(), "G55");
    // The two coolant words are joined by a line break into one string, so an expression can write
    // both back as lines; two motion words, by contrast, become an array.
    EXPECT_EQ(modal[8].value.as_string(), "M7\nM8");
    EXPECT_TRUE(gcode::context_get(context, "global")->is_object());
    const auto& params = gcode::context_get(context, "params")->as_object();
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].name, "G54");
    // Parameters stand in the order they were received. Offsets keep their text with its decimals,
    // while the probe position is held as numbers.
    EXPECT_EQ(params[0].value.as_object()[2].value.as_string(), "3.000");
    EXPECT_EQ(params[1].name, "PRB");
    EXPECT_EQ(params[1].value.as_object()[0].value.as_number(), 1);
    EXPECT_EQ(params[2].value.as_string(), "0.500");
}

TEST(MacroContext, SeveralWordsOfAGroupAreAnArray) {
    Harness h;
    h.receive("[GC:G0 G38.2 G54]");
    gcode::ExpressionContext context;
    build_macro_context(h.c, context);
    const auto& modal = gcode::context_get(context, "modal")->as_object();
    ASSERT_TRUE(modal[0].value.is_array());
    EXPECT_EQ(modal[0].value.as_array().size(), 2u);
    // The report names no word for this group, so its entry is present but undefined, and the
    // groups after it keep their index.
    EXPECT_TRUE(modal[2].value.is_undefined());
}

}  // namespace
}  // namespace cnc::controller
