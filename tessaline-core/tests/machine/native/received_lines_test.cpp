/*
 * Follows what the controller sends from raw bytes to its effects. ReceivedLines cuts the bytes
 * into lines, and handle_received_line applies one line to a Controller; the two stages are tested
 * apart. The second stage is judged by the events raised, the text written to the machine and the
 * controller's own fields. take_events and take_output also empty what they return, so tests call
 * them first to discard what the setup caused. Many tests set workflow states and poll flags by
 * hand instead of playing through the exchange that leads to them.
 */
#include "machine/native/received_lines.hpp"
#include "machine/native/classify_command.hpp"
#include "tests/machine/native/controller_fixture.hpp"
#include "tests/machine/native/io_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using testing::ControllerFixture;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Drains every finished line. An empty line is still a value, so only the missing optional ends
// the loop and "" can appear in the result.
std::vector<std::string> lines_of(ReceivedLines& received) {
    std::vector<std::string> lines;
    while (auto line = received.next_line()) lines.push_back(*line);
    return lines;
}

TEST(ReceivedLines, ALineSplitOverTwoReadsIsOneLine) {
    ReceivedLines received;
    received.append(bytes("o"));
    EXPECT_TRUE(lines_of(received).empty());
    received.append(bytes("k\r"));
    EXPECT_TRUE(lines_of(received).empty());
    // The first line feed completes "ok\r" from the earlier reads, and the carriage return is
    // trimmed. Then come "ok", an empty line from "\r\n", and "ok" again. "<Idle" has no line feed
    // yet, so its five bytes stay buffered.
    received.append(bytes("\nok\n\r\nok\n<Idle"));
    EXPECT_EQ(lines_of(received), (std::vector<std::string>{"ok", "ok", "", "ok"}));
    EXPECT_EQ(received.buffered(), 5u);
}

TEST(ReceivedLines, InvalidUtf8BecomesReplacementCharactersAndLeadingSpaceStays) {
    ReceivedLines received;
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character that "]" does not
    // continue, so each becomes one U+FFFD, the bytes EF BF BD. The tab and space before the line
    // feed are trimmed.
    received.append(bytes(" [MSG:\xFF\xC3]\t \n"));
    EXPECT_EQ(lines_of(received), (std::vector<std::string>{" [MSG:\xEF\xBF\xBD\xEF\xBF\xBD]"}));
}

TEST(ReceivedLines, SixtyFourKibibytesWithoutALineFeedAreOneLine) {
    ReceivedLines received;
    // One hundred bytes more than the longest line, fed in pieces of 4096: the first kLongestLine
    // bytes come out as a line of their own, and the rest waits in the buffer.
    std::string flood(ReceivedLines::kLongestLine + 100, 'a');
    for (std::size_t at = 0; at < flood.size(); at += 4096) {
        received.append(bytes(std::string_view(flood).substr(at, 4096)));
    }
    auto lines = lines_of(received);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), ReceivedLines::kLongestLine);
    EXPECT_TRUE(received.cut_a_line());
    // The hundred bytes left from the flood are not thrown away; they become the start of the next
    // line, so this "ok" is not seen as an answer.
    received.append(bytes("ok\n"));
    lines = lines_of(received);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(100, 'a') + "ok");
}

TEST(ReceivedLines, ALongLineWithItsLineFeedInReachIsNotCut) {
    ReceivedLines received;
    // Text and line feed together fill exactly kLongestLine bytes, so the line ends normally and
    // the cut mark stays unset.
    received.append(bytes(std::string(ReceivedLines::kLongestLine - 1, 'b') + "\n"));
    auto lines = lines_of(received);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), ReceivedLines::kLongestLine - 1);
    EXPECT_FALSE(received.cut_a_line());
}

// Hands a line over as ReceivedLines would deliver it, without its line end, at the fixture's
// current time.
struct Received : ControllerFixture {
    void line(const std::string& text) { handle_received_line(c, text, now); }
};

TEST(HandleReceivedLine, AnErrorWhileIdleEndsThePendingRequestWithItsDescription) {
    Received r;
    r.handle(cc::command::FeedLines{cc::ReplyTo{true, 8}, {"G0 X2"}});
    r.take_events();
    r.line("error:9");
    auto events = r.take_events();
    std::vector<cc::event::Reply> replies;
    std::vector<cc::event::ErrorReported> reported;
    for (auto& event : events) {
        if (auto* reply = std::get_if<cc::event::Reply>(&event)) replies.push_back(*reply);
        if (auto* error = std::get_if<cc::event::ErrorReported>(&event)) reported.push_back(*error);
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 8u);
    EXPECT_EQ(replies[0].error, "error:9 (G-code lock)");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].code, 9u);
    EXPECT_EQ(reported[0].text, "G-code lock");
}

// The error text falls back to the whole received line, "error:99" for instance, whether the code
// has no description or is not a number at all.
TEST(HandleReceivedLine, CodesWithoutATextReportTheLineItself) {
    for (const char* text : {"error:99", "error:18", "error:19", "error:nonsense"}) {
        Received r;
        r.line(text);
        auto reported = r.take_events_of<cc::event::ErrorReported>();
        ASSERT_EQ(reported.size(), 1u) << text;
        EXPECT_EQ(reported[0].text, text);
    }
}

TEST(HandleReceivedLine, AnErrorWhileRunningPausesTheJob) {
    Received r;
    r.c.workflow = cc::WorkflowState::Running;
    r.line("error:9");
    EXPECT_EQ(r.c.workflow, cc::WorkflowState::Paused);
    ASSERT_TRUE(r.c.sender.hold_reason);
    EXPECT_EQ(r.c.sender.hold_reason->msg, "error:9 (G-code lock)");
}

TEST(HandleReceivedLine, TheOkAfterTheParserStateIsSwallowed) {
    Received r;
    r.handle(cc::command::FeedLines{cc::ReplyTo{true, 3}, {"G0 X1"}});
    r.take_events();
    // Stands for a "$G" already sent. The parser state line clears this flag, but the "ok" that
    // ends the same answer is still to come and must not be taken for the fed line's. So the first
    // "ok" is swallowed and only the second answers request 3.
    r.c.poll.parser_outstanding = true;
    r.line("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    EXPECT_FALSE(r.c.poll.parser_outstanding);
    r.line("ok");
    EXPECT_TRUE(r.take_events_of<cc::event::Reply>().empty());
    r.line("ok");
    auto replies = r.take_events_of<cc::event::Reply>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 3u);
    EXPECT_FALSE(replies[0].error);
}

TEST(HandleReceivedLine, AWelcomeInsideTheResetGraceUnlocks) {
    Received r;
    r.handle(cc::command::ResetAndUnlock{});
    r.take_output();
    // The reset was asked for at the fixture's starting time. A welcome at 4000 still falls inside
    // the grace and one at 7000, in the next test, does not; the window is closed after either.
    r.at(4000);
    r.line("Grbl 1.1h ['$' for help]");
    auto written = r.take_output();
    EXPECT_NE(std::find(written.begin(), written.end(), "$X\n"), written.end());
    EXPECT_FALSE(r.c.deadlines.unlock_window);
    EXPECT_TRUE(r.c.ready_seen());
}

TEST(HandleReceivedLine, AWelcomeAfterTheGraceOrWithoutAResetDoesNotUnlock) {
    Received late;
    late.handle(cc::command::ResetAndUnlock{});
    late.take_output();
    late.at(7000);
    late.line("Grbl 1.1h ['$' for help]");
    auto written = late.take_output();
    EXPECT_EQ(std::find(written.begin(), written.end(), "$X\n"), written.end());
    EXPECT_FALSE(late.c.deadlines.unlock_window);

    // Without a reset of our own, a welcome still means that the firmware has started afresh.
    // Answers owed from before will not come, so both marks are cleared; a leftover
    // swallow_next_ok would eat the "ok" of the next real line.
    Received plain;
    plain.c.poll.status_outstanding = true;
    plain.c.poll.swallow_next_ok = true;
    plain.line("Grbl 1.1h ['$' for help]");
    written = plain.take_output();
    EXPECT_EQ(std::find(written.begin(), written.end(), "$X\n"), written.end());
    EXPECT_FALSE(plain.c.poll.status_outstanding);
    EXPECT_FALSE(plain.c.poll.swallow_next_ok);
}

std::uint64_t capacity_of(const cc::Controller& c) {
    // The cast to a reference throws std::bad_cast if another kind of flow control is in use, so a
    // test cannot go on with a wrong number.
    return dynamic_cast<const cc::CharacterCounting&>(*c.flow_control).capacity();
}

TEST(HandleReceivedLine, AnOptionsLineWhileIdleSizesTheFlowControl) {
    Received idle;
    idle.line("[OPT:V,15,1024]");
    // The third value is the receive buffer, of which eight bytes are kept free: 1024 - 8 = 1016.
    // During a run the same line leaves the capacity at its default.
    EXPECT_EQ(capacity_of(idle.c), 1016u);

    Received running;
    running.c.workflow = cc::WorkflowState::Running;
    running.line("[OPT:V,15,1024]");
    EXPECT_EQ(capacity_of(running.c), cc::CharacterCounting::kDefaultCapacity);
}

TEST(HandleReceivedLine, AHardLimitEndsAProbingSequence) {
    Received r;
    r.c.probing = cc::ProbingSequence{};
    // The third coordinate cannot be read and becomes NaN, yet the point is still recorded, so the
    // two good values are not lost. The alarm then ends the sequence and hands over the one
    // position gathered.
    r.line("[PRB:1.000,2.000,x:1]");
    ASSERT_TRUE(r.c.probing);
    ASSERT_EQ(r.c.probing->positions.size(), 1u);
    EXPECT_EQ(r.c.probing->positions[0].x, 1.0);
    EXPECT_TRUE(std::isnan(r.c.probing->positions[0].z));
    r.line("ALARM:1");
    auto finished = r.take_events_of<cc::event::ProbingFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "ALARM:1 (Hard limit)");
    EXPECT_EQ(finished[0].positions.size(), 1u);
}

// A probe that finds nothing: GRBL answers "ALARM:5", its probe report and
// the "ok" of the probe's line, and from then on writes nothing until it is
// unlocked. What was queued behind the probe, and what comes while the
// alarm lasts, must not go out at the unlock.
TEST(HandleReceivedLine, AFailedProbeEndsTheSequenceAndDropsWhatWasQueued) {
    Received r;
    r.line("<Idle|MPos:-100.000,-100.000,0.000|WCO:0.000,0.000,0.000>");
    // The settings queries of a ready controller, answered.
    for (std::size_t i = r.take_output().size(); i > 0; --i) r.line("ok");
    // The probing lines go out one at a time, each after the "ok" of the one before. When the
    // alarm comes, "G38.2" has been sent and "G90" still waits, with the line of request 5 queued
    // behind it.
    r.handle(cc::command::StartProbing{cc::ReplyTo{true, 4}, {"G91", "G38.2 Z-20 F500", "G90"}});
    EXPECT_EQ(r.take_output(), std::vector<std::string>{"G91\n"});
    r.line("ok");
    EXPECT_EQ(r.take_output(), std::vector<std::string>{"G38.2 Z-20 F500\n"});
    r.handle(cc::command::FeedLines{cc::ReplyTo{true, 5}, {"G10 L20 P1 X0 Y0"}});
    r.take_events();
    r.line("ALARM:5");
    auto events = r.take_events();
    std::vector<cc::event::ProbingFinished> finished;
    std::vector<cc::event::FeederDropped> dropped;
    std::vector<cc::event::Reply> replies;
    for (auto& event : events) {
        if (auto* e = std::get_if<cc::event::ProbingFinished>(&event)) finished.push_back(*e);
        if (auto* e = std::get_if<cc::event::FeederDropped>(&event)) dropped.push_back(*e);
        if (auto* e = std::get_if<cc::event::Reply>(&event)) replies.push_back(*e);
    }
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "ALARM:5 (Probe fail)");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].reason, "ALARM:5 (Probe fail)");
    // The dropped lines are told in queue order, the probe's own remaining line first. "G38.2" is
    // absent because it had already been sent.
    EXPECT_EQ(dropped[0].lines, (std::vector<std::string>{"G90", "G10 L20 P1 X0 Y0"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 5u);
    EXPECT_EQ(replies[0].error, "ALARM:5 (Probe fail)");
    EXPECT_EQ(cc::feeder_status(r.c.feeder), (cc::FeederSnapshot{std::nullopt, 0, false, false}));
    // These late answers belong to the failed probe. They arrive when the sequence is over and
    // must neither revive it nor set off another line.
    r.line("[PRB:0.000,0.000,0.000:0]");
    r.line("ok");
    // A new probe is not refused as "already running", and the unlock
    // writes nothing but itself.
    r.handle(cc::command::RunMachineCommand{cc::ReplyTo{}, cc::MachineCommand::of(cc::MachineCommandKind::Unlock)});
    r.line("ok");
    EXPECT_EQ(r.take_output(), std::vector<std::string>{"$X\n"});
    r.line("<Idle|MPos:-100.000,-100.000,0.000|WCO:0.000,0.000,0.000>");
    r.handle(cc::command::StartProbing{cc::ReplyTo{true, 6}, {"G38.2 Z-20 F500"}});
    EXPECT_EQ(r.take_output(), std::vector<std::string>{"G38.2 Z-20 F500\n"});
    EXPECT_TRUE(r.take_events_of<cc::event::ProbingFinished>().empty());
}

TEST(HandleReceivedLine, AlarmTextsFollowTheFirmwareFamily) {
    Received grbl;
    grbl.line("ALARM:10");
    auto alarms = grbl.take_events_of<cc::event::AlarmReported>();
    ASSERT_EQ(alarms.size(), 1u);
    // On Grbl code 10 has no text, so the line itself is reported, although its category is still
    // an emergency stop. The same code on grblHAL has a description.
    EXPECT_EQ(alarms[0].text, "ALARM:10");
    EXPECT_EQ(cc::alarm_category(cc::FirmwareFamily::Grbl, 10u), cc::AlarmCategory::EmergencyStop);

    Received hal;
    hal.c.family = cc::FirmwareFamily::grblHAL;
    hal.line("ALARM:10");
    alarms = hal.take_events_of<cc::event::AlarmReported>();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].text, "EStop asserted");
}

TEST(HandleReceivedLine, AnAlarmDuringARunIsReportedAsSuch) {
    Received r;
    // Set so that the alarm has something to clear: the test waits for a HomingChanged event with
    // both homed and homing false.
    r.c.homing.homed = true;
    r.c.workflow = cc::WorkflowState::Running;
    r.line("ALARM:2");
    auto events = r.take_events();
    bool homing_cleared = false;
    bool run_alarmed = false;
    for (auto& event : events) {
        if (auto* homing = std::get_if<cc::event::HomingChanged>(&event)) homing_cleared = !homing->homed && !homing->homing;
        if (auto* alarmed = std::get_if<cc::event::RunAlarmed>(&event)) run_alarmed = alarmed->text == "Soft limit";
    }
    EXPECT_TRUE(homing_cleared);
    EXPECT_TRUE(run_alarmed);
}

// The firmware drops what it held and waits: the run is over, and what the
// alarm calls for is let through.
TEST(HandleReceivedLine, AnAlarmDuringARunEndsIt) {
    for (const auto workflow : {cc::WorkflowState::Running, cc::WorkflowState::Paused}) {
        Received r;
        r.c.workflow = workflow;
        r.line("ALARM:2");
        auto events = r.take_events();
        std::vector<std::size_t> order;  // RunAlarmed, WorkflowChanged (idle)
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (std::holds_alternative<cc::event::RunAlarmed>(events[i])) order.push_back(0);
            if (const auto* changed = std::get_if<cc::event::WorkflowChanged>(&events[i]);
                changed && changed->state == cc::WorkflowState::Idle)
                order.push_back(1);
        }
        // Equality demands exactly one of each event, with the alarm told before the workflow
        // turns idle.
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(r.c.workflow, cc::WorkflowState::Idle);
        for (const char* command : {"unlock", "reset", "homing"}) {
            EXPECT_EQ(classify_command(true, r.c.workflow, command), std::nullopt) << command;
        }
    }
}

TEST(HandleReceivedLine, AStatusReportMakesTheControllerReadyAndAnswersThePoll) {
    Received r;
    r.c.poll.status_outstanding = true;
    r.line("<Idle|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0>");
    EXPECT_TRUE(r.c.ready_seen());
    EXPECT_FALSE(r.c.poll.status_outstanding);
    EXPECT_EQ(r.c.planner_size_estimate, 15.0);
    EXPECT_EQ(capacity_of(r.c), cc::CharacterCounting::kDefaultCapacity);  // 128 - 8 is no larger
    // 1024 - 8 = 1016 is above the present capacity and replaces it, whereas the 120 from the
    // first report did not lower it.
    r.line("<Idle|MPos:0.000,0.000,0.000|Bf:15,1024|FS:0,0>");
    EXPECT_EQ(capacity_of(r.c), 1016u);
}

// A program of `lines` moves, loaded and started on grblHAL, every line in
// flight.
void start_hal_run(Received& r, int lines) {
    r.c.family = cc::FirmwareFamily::grblHAL;
    // The report makes the controller ready and, with 1024 bytes of receive buffer, raises the
    // capacity to 1016. Six lines such as "G1 X1 F100" take 11 bytes each with their line feed, 66
    // in all, so they fit at once.
    r.line("<Idle|MPos:0.000,0.000,0.000|Bf:100,1024|FS:0,0>");
    std::string program;
    for (int i = 1; i <= lines; ++i) program += "G1 X" + std::to_string(i) + " F100\n";
    r.handle(testing::load_program("part.nc", program));
    r.handle(cc::command::StartProgram{});
    r.take_output();
    r.take_events();
}

// grblHAL refuses every line behind a refused one until it is told to go on,
// each with the first line's error: the apps hear of the one refused line,
// not of every line held back behind it to be sent again.
TEST(HandleReceivedLine, GrblHalsLinesHeldBackBehindARefusedOneAreNoErrorsOfTheirOwn) {
    Received r;
    start_hal_run(r, 6);
    r.line("ok");
    r.take_events();
    // The program's lines 2 to 6 are in flight.
    const std::size_t in_flight = 5;
    ASSERT_GE(r.c.sender.in_flight_lines.size(), in_flight);
    for (std::size_t i = 0; i < in_flight; ++i) r.line("error:20");
    auto events = r.take_events();
    std::size_t errors = 0;
    std::size_t refused = 0;
    for (const auto& event : events) {
        if (const auto* error = std::get_if<cc::event::ErrorReported>(&event)) {
            ++errors;
            EXPECT_EQ(error->code, 20u);
        }
        refused += std::holds_alternative<cc::event::LineRefused>(event);
    }
    // One program line refused; every answer that held a line back behind it
    // raised no error of its own (what else answered an error is told).
    EXPECT_EQ(refused, 1u);
    EXPECT_GE(r.c.sender.blocked_lines.size(), 3u);
    // Each of the five answers either holds a line back or raises an error. With four lines held
    // back one error is expected, with three of them two.
    EXPECT_EQ(errors, in_flight - r.c.sender.blocked_lines.size());
    // The error comes before the refusal, as it did before the run heard of it.
    const auto first_of = [&](auto is) { return std::ranges::find_if(events, is) - events.begin(); };
    EXPECT_LT(first_of([](const auto& e) { return std::holds_alternative<cc::event::ErrorReported>(e); }),
              first_of([](const auto& e) { return std::holds_alternative<cc::event::LineRefused>(e); }));
}

// On Grbl every refusal is a line's own.
TEST(HandleReceivedLine, EveryRefusedLineOnGrblIsAnErrorOfItsOwn) {
    Received r;
    start_hal_run(r, 4);
    // Switched only after the start, so the lines in flight are those of a grblHAL run and just
    // the handling of the refusals differs.
    r.c.family = cc::FirmwareFamily::Grbl;
    for (int i = 0; i < 3; ++i) r.line("error:20");
    EXPECT_EQ(r.take_events_of<cc::event::ErrorReported>().size(), 3u);
}

// Noise that cuts a report's position value leaves that axis where it was:
// the machine is not taken to be where it would read, and the "?" counts as
// answered.
TEST(HandleReceivedLine, AGarbledReportChangesNothingAndAnswersThePoll) {
    Received r;
    r.line("<Idle|MPos:1.000,2.000,-0.950|FS:0,0>");
    r.take_events();
    r.c.poll.status_outstanding = true;
    // Read up to the noise, the third value would be "-0" and put the machine almost a millimetre
    // from where it is. X and Y are the same in both reports, so only Z can show a change.
    r.line("<Idle|MPos:1.000,2.000,-0]950|FS:0,0>");
    EXPECT_FALSE(r.c.poll.status_outstanding);
    ASSERT_TRUE(r.c.machine.status.machine_position);
    EXPECT_EQ((*r.c.machine.status.machine_position)[2], "-0.950");
}

}  // namespace
}  // namespace tessaline::machine
