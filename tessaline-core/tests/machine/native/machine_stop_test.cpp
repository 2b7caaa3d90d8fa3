// The link's end for the server's own end, on a manual clock against a
// scripted GRBL: what the machine is doing decides whether it is held, how
// long the I/O thread waits for the hold, and when the soft reset goes out
// before the port closes.

#include "machine/native/machine_stop.hpp"
#include "tests/machine/native/io_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using namespace std::chrono_literals;
using testing::FakeLink;
using testing::kWelcome;
using testing::ScriptedGrbl;

bool link_ended(FakeLink& link) {
    for (auto& update : link.drain()) {
        if (std::holds_alternative<update::Closed>(update)) return true;
    }
    return false;
}

// Lets the clock run free and waits, in real time, for the link to end: an
// ended I/O thread no longer waits on the clock.
bool ends(FakeLink& link) {
    link.clock->release();
    for (int i = 0; i < 2000; ++i) {
        if (link_ended(link)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The real-time bytes and lines the machine received after `from`, in order,
// each line with its line feed.
std::string written_since(FakeLink& link, std::uint64_t from) {
    std::lock_guard lock(link.port->mutex);
    std::string text;
    for (const auto& [t, bytes] : link.port->written) {
        if (t >= from && bytes != "?" && bytes != "$G\n") text += bytes;
    }
    return text;
}

struct StopCase {
    const char* label;
    std::string state;                  // the machine's state when the server ends
    std::string hold_state = "Hold:0";  // what "!" turns a motion into
    bool spindle_on = false;            // the parser state shows M3
    std::string written;                // what reaches the machine from the end on
    std::uint64_t ends_at = 1000;       // when the reset goes out and the link ends
};

class ServerEnd : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerEnd, BringsTheMachineToAStopBeforeThePortCloses) {
    const auto& param = GetParam();
    FakeLink link;
    link.with_script([&](ScriptedGrbl& s) {
        s.state = param.state;
        s.hold_state = param.hold_state;
        s.accessories = param.spindle_on ? "S" : "";
        if (param.spindle_on) {
            s.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
                if (line == "$G") return "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S800]\r\nok\r\n";
                return std::nullopt;
            };
        }
    });
    link.reply(kWelcome);
    link.run_until(1000);
    link.link->stop_machine_and_close();
    if (param.ends_at > 1000) {
        link.run_until(param.ends_at - 1);
        EXPECT_TRUE(link.written_at("\x18").empty());
        EXPECT_FALSE(link_ended(link)) << "the link ended before the wait was over";
    }
    ASSERT_TRUE(ends(link));
    EXPECT_EQ(written_since(link, 1000), param.written);
    if (param.written.ends_with('\x18')) {
        auto resets = link.written_at("\x18");
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_GE(resets[0], param.ends_at);
        EXPECT_LE(resets[0], param.ends_at + 250);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerEnd,
    ::testing::Values(StopCase{"ARunningMachineIsHeldThenReset", "Run", "Hold:0", false, "!\x18"},
                      StopCase{"AJogIsHeldThenReset", "Jog", "Hold:0", false, "!\x18"},
                      StopCase{"AMachineThatDoesNotComeToRestIsResetWhenTheWaitIsOver", "Run", "Hold:1", false, "!\x18",
                               1000 + kStopHoldWaitMs},
                      StopCase{"AMachineThatIgnoresTheHoldIsResetWhenTheWaitIsOver", "Run", "Run", false, "!\x18",
                               1000 + kStopHoldWaitMs},
                      StopCase{"AnIdleMachineWithItsSpindleOnIsReset", "Idle", "Hold:0", true, "!\x18"},
                      StopCase{"AHomingCycleIsResetWithoutAFeedHold", "Home", "Hold:0", false, "\x18"},
                      StopCase{"AnIdleMachineIsLeftAlone", "Idle", "Hold:0", false, ""},
                      StopCase{"AMachineInAlarmIsLeftAlone", "Alarm", "Hold:0", false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerEnd, TheResetFollowsTheFirstReportThatTheMachineHolds) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        s.state = "Run";
        s.hold_state = "Hold:1";
    });
    link.reply(kWelcome);
    link.run_until(1000);
    link.link->stop_machine_and_close();
    link.run_until(2000);
    EXPECT_TRUE(link.written_at("\x18").empty());
    link.with_script([](ScriptedGrbl& s) { s.state = "Hold:0"; });
    ASSERT_TRUE(ends(link));
    auto resets = link.written_at("\x18");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_LE(resets[0], 2250u);
}

TEST(ServerEnd, AClosingLinkDoesNotWaitForTheHoldAnyLonger) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        s.state = "Run";
        s.hold_state = "Run";
    });
    link.reply(kWelcome);
    link.run_until(1000);
    link.link->stop_machine_and_close();
    link.run_until(2000);
    EXPECT_TRUE(link.written_at("\x18").empty());
    link.link->close();
    ASSERT_TRUE(ends(link));
    EXPECT_EQ(written_since(link, 1000), "!\x18");
    auto resets = link.written_at("\x18");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_LT(resets[0], 1000 + kStopHoldWaitMs);
}

TEST(ServerEnd, ARunHeldForTheEndSendsNoFurtherLineAndIsStoppedByTheReset) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(500);
    std::string program;
    for (int n = 1; n <= 40; ++n) program += "G1 X" + std::to_string(n) + " F100\n";
    link.with_script([](ScriptedGrbl& s) {
        s.state = "Run";
        s.hold_state = "Hold:1";
        // The planner is full: program lines wait in the receive buffer unanswered.
        s.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("G1")) return std::string();
            return std::nullopt;
        };
    });
    link.command(testing::load_program("long.nc", program));
    link.command(cc::command::StartProgram{});
    link.run_until(1500);
    auto program_lines = [&link] {
        return link.with_script([](ScriptedGrbl& s) {
            return std::ranges::count_if(s.lines, [](const auto& line) { return line.starts_with("G1"); });
        });
    };
    const auto sent_before = program_lines();
    link.link->stop_machine_and_close();
    link.run_until(1600);
    // Room in the planner while the machine comes to rest: lines already
    // sent are planned and answered, and none follows them.
    link.reply("ok\r\nok\r\nok\r\n");
    link.run_until(2000);
    EXPECT_EQ(program_lines(), sent_before);
    EXPECT_FALSE(link_ended(link));
    link.with_script([](ScriptedGrbl& s) { s.state = "Hold:0"; });
    ASSERT_TRUE(ends(link));
    EXPECT_EQ(link.written_at("\x18").size(), 1u);
    EXPECT_EQ(link.events_of<cc::event::ProgramStopped>().size(), 1u);
}

// A dwell reported as Idle while the lines behind it wait unread: the run
// was stopped without force and runs them out after the dwell, spindle or
// not, so the server's end holds and resets the machine all the same.
TEST(ServerEnd, AMachineThatHoldsUnansweredLinesOfAStoppedRunIsReset) {
    FakeLink link;
    link.reply(kWelcome);
    link.run_until(500);
    std::string program = "G4 P5\n";
    for (int n = 1; n <= 10; ++n) program += "G1 X" + std::to_string(n) + " F100\n";
    link.with_script([](ScriptedGrbl& s) {
        s.state = "Idle";
        s.hold_state = "Hold:0";
        s.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("G")) return std::string();
            return std::nullopt;
        };
    });
    link.command(testing::load_program("dwell.nc", program));
    link.command(cc::command::StartProgram{});
    link.run_until(1000);
    link.command(cc::command::StopProgram{false});
    link.run_until(1200);
    EXPECT_TRUE(link.written_at("\x18").empty());
    link.link->stop_machine_and_close();
    ASSERT_TRUE(ends(link));
    EXPECT_EQ(written_since(link, 1200), "!\x18");
}

}  // namespace
}  // namespace tessaline::machine
