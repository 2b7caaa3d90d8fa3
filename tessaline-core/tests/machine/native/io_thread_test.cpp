// The machine I/O thread on a manual clock against a scripted GRBL: the
// cadences and deadlines run without waiting.

#include "tests/machine/native/io_fixture.hpp"

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using namespace std::chrono_literals;
using testing::FakeLink;
using testing::kWelcome;
using testing::ScriptedGrbl;

// The id comes back in the `Reply` event, which lets a test tell which fed line was answered.
cc::command::FeedLines feed(std::uint64_t id, std::string line) {
    return cc::command::FeedLines{cc::ReplyTo{true, id}, {std::move(line)}};
}

// Gives the ids of replies with an error when `errors` is true and of those without when it is
// false, in the order the link reported them.
std::vector<std::uint64_t> reply_ids(FakeLink& link, bool errors) {
    std::vector<std::uint64_t> ids;
    for (const auto& reply : link.events_of<cc::event::Reply>()) {
        if (reply.error.has_value() == errors) ids.push_back(reply.id);
    }
    return ids;
}

bool closed(FakeLink& link) {
    for (auto& update : link.drain()) {
        if (std::holds_alternative<update::Closed>(update)) return true;
    }
    return false;
}

// The tick is 250 ms, so the wait armed at 250 ends at 250 + 2000 = 2250. Three questions fit into
// seven seconds; a fourth at that spacing would not come before 8250. Silence alone does not end
// the link.
TEST(MachineIoThread, WithoutTrafficTheSilentControllerIsAskedEveryTwoSecondsUntilItGreets) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) { s.silent = true; });
    link.run_until(7000);
    auto asked = link.written_at("?");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], 2250u);  // the first tick arms the 2 s wait
    EXPECT_EQ(link.events_of<cc::event::Ready>().size(), 0u);
    EXPECT_FALSE(closed(link));
}

// From 1000 to 3000 there are 2000 / 250 = 8 ticks with one question each. The position is
// compared as text, so its three decimals count too.
TEST(MachineIoThread, AGreetingASecondAfterTheOpenStartsThePolling) {
    FakeLink link;
    link.run_until(1000);
    link.reply(kWelcome);
    link.run_until(3000);
    EXPECT_EQ(link.events_of<cc::event::Ready>().size(), 1u);
    // Every report is answered, so "?" goes out at every tick.
    EXPECT_EQ(link.count_written("?", 1000, 3000), 8u);
    EXPECT_GE(link.written_at("$G\n").size(), 1u);
    EXPECT_GE(link.events_of<cc::event::StateChanged>().size(), 1u);
    auto snapshot = link.snapshot->read();
    EXPECT_EQ(snapshot.status.state, "Idle");
    // The offset came once and is kept by the reports without it.
    ASSERT_TRUE(snapshot.status.work_position);
    EXPECT_EQ((*snapshot.status.work_position)[2], "-5.000");
}

// The tick asks "?" and the answer comes at once: the apps hear of the new
// state when it is read, not a tick later; reports faster than the tick
// still make at most one event a tick length.
TEST(MachineIoThread, AStatusReportReachesTheServiceWhenItIsRead) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(1000);
    link.drain();
    // Drained first and then cleared, so the events counted below are only those posted after the
    // greeting has been dealt with.
    link.updates.clear();
    link.with_script([](ScriptedGrbl& s) { s.state = "Run"; });
    link.run_until(1250);  // a tick: "?" written and answered at 1250
    auto changed = link.events_of<cc::event::StateChanged>();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state->status.state, "Run");

    link.updates.clear();
    link.with_script([](ScriptedGrbl& s) { s.state = "Hold:0"; });
    // Asks between two ticks, right after the event at 1250. The answer is there at once, but its
    // event is held until 1250 + 250 = 1500; the run to 1499 checks that it does not slip out a
    // millisecond early.
    link.command(cc::command::Realtime{cc::RealtimeKind::StatusReport});
    link.run_until(1499);
    EXPECT_TRUE(link.events_of<cc::event::StateChanged>().empty());
    link.run_until(1500);
    changed = link.events_of<cc::event::StateChanged>();
    ASSERT_EQ(changed.size(), 1u);
    // The sub-state after the colon is not part of `state`: "Hold:0" is reported as "Hold".
    EXPECT_EQ(changed[0].state->status.state, "Hold");
}

// The line carries the written bytes out at its own pace. The thread does
// not wait for it: the "ok" that arrives meanwhile is read, and the next
// line written, at once.
// A change held to the next quarter second (a parser state read just after
// a report) goes with the report the tick asks for then, so that report is
// not held back a tick in its turn.
TEST(MachineIoThread, AHeldChangeGoesWithTheNextTicksReport) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(1000);
    link.with_script([](ScriptedGrbl& s) { s.state = "Run"; });
    link.run_until(1250);
    link.drain();
    link.updates.clear();
    // Comes just after the report at 1250, so the change to G55 has to wait. At 1500 a single
    // event must carry both this and the new Hold state.
    link.reply("[GC:G1 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n");
    link.run_until(1499);
    EXPECT_TRUE(link.events_of<cc::event::StateChanged>().empty());
    link.with_script([](ScriptedGrbl& s) { s.state = "Hold:0"; });
    link.run_until(1500);
    auto changed = link.events_of<cc::event::StateChanged>();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state->status.state, "Hold");
    const auto& groups = changed[0].state->parser_state.groups;
    auto wcs = std::ranges::find(groups, std::string("wcs"), &cc::ModalGroup::name);
    ASSERT_NE(wcs, groups.end());
    EXPECT_EQ(wcs->words, (std::vector<std::string>{"G55"}));
}

// The port's flush hook would block its caller until `carry` runs. The replies must arrive anyway,
// and the count shows that the hook was not entered.
TEST(MachineIoThread, RepliesAreReadWhileTheLineStillCarriesTheWrittenBytes) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(1000);
    std::mutex mutex;
    std::condition_variable changed;
    bool carried = false;
    int waiting = 0;
    auto hold = [&] {
        std::unique_lock lock(mutex);
        ++waiting;
        // The time limit lets a thread that does get caught here go on after 30 s, so a failure
        // does not hang the test.
        changed.wait_for(lock, 30s, [&] { return carried; });
    };
    {
        // The hook is shared with the I/O thread, so it is set under the port's mutex.
        std::lock_guard lock(link.port->mutex);
        link.port->on_flush = hold;
    }
    auto carry = [&] {
        std::lock_guard lock(mutex);
        carried = true;
        changed.notify_all();
    };
    for (std::uint64_t id = 1; id <= 3; ++id) link.command(feed(id, "G4 P0"));
    // Just 100 ms, less than a tick, so the three lines must follow one another on their answers
    // and not on the timer.
    link.run_until(1100);
    EXPECT_EQ(reply_ids(link, false), (std::vector<std::uint64_t>{1, 2, 3}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(waiting, 0);
    }
    carry();
    std::lock_guard lock(link.port->mutex);
    // The hook refers to locals declared after `link`, which are destroyed before it. Left in
    // place, it could be called during the link's shutdown with dangling references.
    link.port->on_flush = nullptr;
}

TEST(MachineIoThread, AfterASoftLimitAlarmThePollWaitsInsteadOfPilingUp) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        // The script reports the alarm without an "ok" and then falls silent, like a controller
        // that waits for a reset.
        s.answer = [](ScriptedGrbl& grbl, const std::string& line) -> std::optional<std::string> {
            if (line != "G0 X999") return std::nullopt;
            grbl.silent = true;
            grbl.state = "Alarm";
            return "ALARM:2\r\n[MSG:Reset to continue]\r\n";
        };
    });
    link.reply(kWelcome);
    link.run_until(1000);
    link.command(feed(1, "G0 X999"));
    link.run_until(31'000);
    auto alarms = link.events_of<cc::event::AlarmReported>();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].text, "Soft limit");
    // The window of 29.5 s holds about six questions at one every 5 s, and seven leaves a little
    // room. Asking at each tick would make 118.
    EXPECT_LE(link.count_written("?", 1500, 31'000), 7u);  // once every 5 s
    EXPECT_FALSE(closed(link));

    // A soft reset brings it back: the welcome inside the reset's grace
    // unlocks it, the start-up block's echo ">G20:ok" answers nothing, and a
    // fed line is answered by its own "ok".
    link.command(cc::command::ResetAndUnlock{});
    link.run_until(32'000);
    EXPECT_EQ(link.written_at("$X\n").size(), 1u);
    link.command(feed(2, "G0 X0"));
    link.run_until(33'000);
    EXPECT_EQ(reply_ids(link, false), (std::vector<std::uint64_t>{2}));
    // A second has four ticks, so at least three questions show that polling is back at its normal
    // pace.
    EXPECT_GE(link.count_written("?", 32'000, 33'000), 3u);
}

// A held machine may leave a line unanswered for a long time. Nearly twenty seconds without an
// answer must produce neither a success nor a closed link, and the line keeps its id until the
// cycle start releases it.
TEST(MachineIoThread, LinesAfterAFeedHoldAreAnsweredOnlyAfterCycleStart) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(500);
    link.command(cc::command::FeedHold{});
    link.command(feed(5, "G0 X1"));
    link.run_until(20'000);
    EXPECT_TRUE(reply_ids(link, false).empty());
    EXPECT_FALSE(closed(link));
    link.command(cc::command::CycleStart{});
    link.run_until(20'500);
    EXPECT_EQ(reply_ids(link, false), (std::vector<std::uint64_t>{5}));
}

TEST(MachineIoThread, ASettingsQueryDuringMotionFailsWithItsError) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) { s.state = "Run"; });
    link.reply(kWelcome);
    link.run_until(500);
    // The replies from the start-up are collected and then thrown away, so that the count below
    // sees only the one for id 9.
    link.events_of<cc::event::Reply>();
    link.updates.clear();
    link.command(feed(9, "$#"));
    link.run_until(1000);
    auto replies = link.events_of<cc::event::Reply>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 9u);
    ASSERT_TRUE(replies[0].error);
    // The error text is the code followed by its explanation in parentheses; only the start is
    // compared.
    EXPECT_TRUE(replies[0].error->starts_with("error:8 (")) << *replies[0].error;
}

// `state_after_hold` is what the machine reports once "!" has been written, and `soft_reset` is
// whether the forced stop must then follow up with a reset.
struct HoldCase {
    const char* label;
    std::string state_after_hold;
    bool soft_reset;
};

class ForcedStop : public ::testing::TestWithParam<HoldCase> {};

// The stop is given at 1000 and the decision falls at 1500, half a second later. With "Hold:0" the
// machine still holds then and is reset; with "Idle" it has stopped by itself and a reset would be
// needless.
TEST_P(ForcedStop, WritesASoftResetOnlyWhenTheMachineStillHolds) {
    FakeLink link;
    std::string after = GetParam().state_after_hold;
    link.with_script([after](ScriptedGrbl& s) {
        s.state = "Run";
        s.answer = nullptr;
    });
    link.reply(kWelcome);
    link.run_until(1000);
    link.with_script([after](ScriptedGrbl& s) {
        // "!" turns Run into Hold; the case decides what the machine does next.
        if (after != "Hold:0") s.state = "Run";
    });
    link.command(cc::command::StopProgram{true});
    link.run_until(1100);
    EXPECT_EQ(link.written_at("!").size(), 1u);
    // Changed after "!" is seen, so the tick at 1250 reads the new state well before the decision
    // at 1500. In the other case the script stays in the hold that "!" caused.
    if (after != "Hold:0") link.with_script([after](ScriptedGrbl& s) { s.state = after; });
    link.run_until(2000);
    // 0x18 is GRBL's soft reset, a single byte without a line ending.
    auto resets = link.written_at("\x18");
    if (GetParam().soft_reset) {
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0], 1500u);
    } else {
        EXPECT_TRUE(resets.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedStop,
                         ::testing::Values(HoldCase{"StillHolding", "Hold:0", true}, HoldCase{"Stopped", "Idle", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The script stays in "Jog" whatever it receives, so the cancel byte 0x85 has no effect. The reset
// comes 800 ms after the command: 1000 + 800 = 1800.
TEST(MachineIoThread, AJogStillRunningAfterItsCancelIsStoppedAndReset) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) { s.state = "Jog"; });
    link.reply(kWelcome);
    link.run_until(1000);
    link.command(cc::command::StopJog{});
    link.run_until(2000);
    ASSERT_EQ(link.written_at("\x85").size(), 1u);
    auto resets = link.written_at("\x18");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], 1800u);
}

// Three lines get three "ok"s, with messages before, after and between them. If a message counted
// as an answer, the following replies would move to the wrong ids.
TEST(MachineIoThread, FeedbackLinesBetweenAnswersAnswerNothing) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        s.answer = [](ScriptedGrbl& grbl, const std::string& line) -> std::optional<std::string> {
            if (line == "M30") return std::string("[MSG:Pgm End]\r\nok\r\n");
            if (line == "$SLP") {
                grbl.state = "Sleep";
                return std::string("ok\r\n[MSG:Sleeping]\r\n");
            }
            if (line == "$") return std::string("[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $C $X $H ~ ! ? ctrl-x]\r\nok\r\n");
            return std::nullopt;
        };
    });
    link.reply(kWelcome);
    link.run_until(500);
    link.command(feed(1, "M30"));
    // Arrives unasked, not as part of an answer to a fed line.
    link.reply("[MSG:Check Door]\r\n");
    link.command(feed(2, "$"));
    link.command(feed(3, "$SLP"));
    link.run_until(1500);
    EXPECT_EQ(reply_ids(link, false), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(link.snapshot->read().status.state, "Sleep");
}

// The alarm replaces the "ok" here, so it alone has to end the probing. It finishes with the
// alarm's code and text, while the link itself stays open.
TEST(MachineIoThread, AFailedProbeEndsTheProbingWithItsAlarm) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        s.answer = [](ScriptedGrbl& grbl, const std::string& line) -> std::optional<std::string> {
            if (!line.starts_with("G38")) return std::nullopt;
            grbl.state = "Alarm";
            return std::string("ALARM:5\r\n[PRB:0.000,0.000,-10.000:0]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
        };
    });
    link.reply(kWelcome);
    link.run_until(500);
    link.command(cc::command::StartProbing{cc::ReplyTo{true, 6}, {"G38.2 Z-10 F100"}});
    link.run_until(1500);
    auto finished = link.events_of<cc::event::ProbingFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "ALARM:5 (Probe fail)");
    EXPECT_FALSE(closed(link));
}

cc::command::LoadProgram program(std::string text) { return testing::load_program("part.nc", std::move(text)); }

TEST(MachineIoThread, ALinkStartsWithNoProgram) {
    cc::Controller controller = cc::new_machine_controller(cc::ToolChangePause{});
    controller.link_started(cc::Now{});
    cc::controller_handle(controller, program("G0 X1\n"), cc::Now{});
    // Loading posts events of its own; clearing them means that those seen later come from the
    // start of the link.
    controller.events.clear();
    // Checks the starting condition, since without a loaded program the test would have nothing to
    // unload.
    ASSERT_TRUE(controller.sender.loaded());
    FakeLink link(std::move(controller));
    link.run_until(100);
    EXPECT_EQ(link.events_of<cc::event::ProgramUnloaded>().size(), 1u);
    // The snapshot must agree with the event: no program, so no total.
    EXPECT_FALSE(link.snapshot->read().sender.total);
}

// Sends three requests during a run. The raw text line and the homing request are refused, while
// the raw "!" passes because a hold must stay possible when a job is running.
TEST(MachineIoThread, TheRawWriteGateJudgesOnTheControllersOwnState) {
    FakeLink link;
    // Program lines are never answered, so the run stays running.
    link.with_script([](ScriptedGrbl& s) {
        s.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("G1")) return std::string();
            return std::nullopt;
        };
    });
    link.reply(kWelcome);
    link.run_until(500);
    link.command(program("G1 X1 F100\nG1 X2\n"));
    link.command(cc::command::StartProgram{});
    link.run_until(1000);
    ASSERT_EQ(link.snapshot->read().workflow, cc::WorkflowState::Running);

    ControllerRequest text;
    text.gate = RequestGate::RawWrite;
    text.name = "G0 X5";
    text.commands.push_back(cc::command::WriteRaw{{'G', '0', ' ', 'X', '5', '\n'}});
    link.send(std::move(text));
    ControllerRequest hold;
    hold.gate = RequestGate::RawWrite;
    hold.name = "!";
    hold.commands.push_back(cc::command::WriteRaw{{'!'}});
    link.send(std::move(hold));
    // Carries no command at all: what is tested is the refusal by its gate.
    ControllerRequest homing;
    homing.gate = RequestGate::Command;
    homing.name = "homing";
    link.send(std::move(homing));
    link.run_until(1500);

    std::vector<RefusalReason> refusals;
    for (auto& update : link.drain()) {
        if (auto* rejected = std::get_if<update::Rejected>(&update)) refusals.push_back(rejected->reason);
    }
    // One refusal is for the text line and one for homing, so the hold caused none.
    EXPECT_EQ(refusals, (std::vector<RefusalReason>{RefusalReason::JobRunning, RefusalReason::JobRunning}));
    EXPECT_TRUE(link.written_at("G0 X5\n").empty());
    EXPECT_EQ(link.written_at("!").size(), 1u);
}

// The alarm can come after the hub let a command through: the I/O thread
// refuses it on the controller's own state, and the unlock still goes out.
TEST(MachineIoThread, TheGateOfAMachineInAlarmJudgesOnTheControllersOwnState) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(500);
    // The status reports have to say "Alarm" as well, or the next one would contradict the alarm
    // line sent below.
    link.with_script([](ScriptedGrbl& s) { s.state = "Alarm"; });
    link.reply("ALARM:2\r\n[MSG:Reset to continue]\r\n");
    link.run_until(1000);
    ControllerRequest zero;
    zero.gate = RequestGate::Command;
    zero.name = "wcs:zero";
    // Let through, this would be written as "G10 L20 P1 X0", the line the test looks for at the
    // end.
    cc::MachineCommand set = cc::MachineCommand::of(cc::MachineCommandKind::SetWorkZero);
    set.axes = {cc::AxisValue{'X', 0}};
    zero.commands.push_back(cc::command::RunMachineCommand{cc::ReplyTo{}, set});
    link.send(std::move(zero));
    ControllerRequest unlock;
    unlock.gate = RequestGate::Command;
    unlock.name = "unlock";
    unlock.commands.push_back(
        cc::command::RunMachineCommand{cc::ReplyTo{}, cc::MachineCommand::of(cc::MachineCommandKind::Unlock)});
    link.send(std::move(unlock));
    link.run_until(1500);

    std::vector<RefusalReason> refusals;
    for (auto& update : link.drain()) {
        if (auto* rejected = std::get_if<update::Rejected>(&update)) refusals.push_back(rejected->reason);
    }
    // Exactly one refusal, so the unlock passed the same gate in the same state. Refusing it too
    // would leave no way out of the alarm.
    EXPECT_EQ(refusals, std::vector<RefusalReason>{RefusalReason::InAlarm});
    EXPECT_TRUE(link.written_at("G10 L20 P1 X0\n").empty());
    EXPECT_EQ(link.written_at("$X\n").size(), 1u);
}

TEST(MachineIoThread, CloseEndsTheLinkWithoutAnError) {
    auto link = std::make_unique<FakeLink>();
    link->reply(kWelcome);
    link->run_until(500);
    link->link->close();
    link->clock->release();
    // Waits in real time, at most 2000 × 5 ms = 10 s, for the thread to report its end.
    for (int i = 0; i < 2000 && !closed(*link); ++i) std::this_thread::sleep_for(5ms);
    // Starts out holding an error, so the check below passes only if a `Closed` without one was
    // really found.
    std::optional<cnc::io::IoError> error{cnc::io::IoError{}};
    for (auto& update : link->updates) {
        if (auto* end = std::get_if<update::Closed>(&update)) error = end->error;
    }
    EXPECT_FALSE(error);
    // A link that has ended turns down further requests instead of accepting them silently.
    EXPECT_FALSE(link->link->send_command(ControllerRequest{}));
}

// A writer that takes at most three bytes a call and times out every other call.
class TrickleWriter final : public cnc::io::ByteWriter {
public:
    std::string written;
    int calls = 0;
    bool broken = false;
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        // Tested before the call is counted, so once broken it fails each time and not just every
        // other time.
        if (broken) return cnc::io::io_error(cnc::io::IoErrorKind::BrokenPipe, "gone");
        // Odd calls accept bytes and even calls time out: the first takes three bytes, the second
        // none, the third three more.
        if (++calls % 2 == 0) return cnc::io::io_error(cnc::io::IoErrorKind::TimedOut);
        std::size_t n = std::min<std::size_t>(3, bytes.size());
        written.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    // Each pass of the test must still succeed, so a time-out here may not be treated as a failure
    // of the port.
    cnc::io::IoResult<void> flush() override { return cnc::io::io_error(cnc::io::IoErrorKind::TimedOut); }
};

TEST(FlushPortOutput, TimeOutsAndShortWritesKeepTheRestFirstInTheQueue) {
    cc::Controller c = cc::new_machine_controller(cc::ToolChangePause{});
    c.link_started(cc::Now{});
    // The three entries hold 7 + 1 + 6 = 14 bytes, so at three a call at least five accepting
    // calls are needed, and the first entry is split.
    cc::queue_output(c, std::string_view("G0 X10\n"), cc::WriteOrigin::Client);
    cc::queue_output(c, std::string_view("?"), cc::WriteOrigin::Controller);
    cc::queue_output(c, std::string_view("G1 Y2\n"), cc::WriteOrigin::Client);
    TrickleWriter writer;
    // The cap on passes makes a queue that no longer shrinks fail the test instead of looping for
    // ever.
    for (int pass = 0; pass < 20 && !c.output.empty(); ++pass) ASSERT_TRUE(flush_port_output(c, writer));
    EXPECT_TRUE(c.output.empty());
    // The "?" must not overtake the unsent end of the first line, and no byte may be lost or sent
    // twice.
    EXPECT_EQ(writer.written, "G0 X10\n?G1 Y2\n");

    cc::queue_output(c, std::string_view("ok"), cc::WriteOrigin::Client);
    writer.broken = true;
    // Unlike a time-out, a broken pipe ends the pass and reaches the caller with its message
    // intact.
    auto failed = flush_port_output(c, writer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "gone");
}

}  // namespace
}  // namespace tessaline::machine
