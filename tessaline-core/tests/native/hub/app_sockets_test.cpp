// App sockets coming and going (the greeting, the owners of a jog and of the
// laser), and the host that runs the core being suspended.

#include "native/hub/hub.hpp"

#include "build_version.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::commands_of;
using testing::HubHarness;

// Replaces the whole list of modal groups with the one "spindle" group, so a snapshot keeps no
// other group after this call.
void set_spindle(machine::ControllerSnapshot& s, std::string word) {
    s.parser_state.groups = {cc::ModalGroup{"spindle", {std::move(word)}}};
}

TEST(HubSockets, AConnectedSocketIsGreetedAndRegistered) {
    HubHarness h;
    h.connect("a");
    const auto& events = h.delivered("a");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "startup");
    // The greeting is compared as one text, which pins the order of its keys as well as their
    // values; with no port opened, "ports" is an empty list.
    EXPECT_EQ(json::write_value(events[0].args[0]),
              R"({"baudrates":[],"loadedControllers":["Grbl"],"ports":[],"protocol":{"minClient":7,"version":7},"version":")" +
                  std::string(kVersion) + R"("})");
    EXPECT_EQ(h.hub.app_sockets.at("a").device_id, "device-a");
    EXPECT_FALSE(h.hub.recipients.contains("a"));  // joining is the open's
}

TEST(HubSockets, TheSameIdConnectingAgainIsGreetedAgainAndReplaced) {
    HubHarness h;
    h.connect("a");
    // Goes to the hub directly because the same id "a" has to arrive with another device id and
    // name than h.connect gives it.
    hub_on_socket_connected(h.hub, AppSocket{"a", "other", "Tablet"});
    EXPECT_EQ(h.event_names("a").size(), 0u);  // both greetings are "startup"
    EXPECT_EQ(h.delivered("a").size(), 2u);
    EXPECT_EQ(h.hub.app_sockets.at("a").device_name, "Tablet");
}

// One row of the departure table: what the app owned and what the machine was doing when its
// socket went, then what the hub must send and forget.
struct Departure {
    std::string name;
    cc::WorkflowState workflow;
    std::string state;  // the controller's state name
    std::string spindle;
    bool jog_owner;
    bool laser_owner;
    // Expected:
    bool stops_jog;
    bool cancels_jog;  // the jog-cancel byte alone
    bool laser_off;
    // When true, neither owner may be left afterwards. When false, both must be just as they were
    // before the socket went.
    bool owners_cleared;
};

class HubSocketGone : public ::testing::TestWithParam<Departure> {};

// Builds the situation of one row on an open port, drops the socket and counts the commands by
// type. Counting sent() as a whole would not do, since a departure also sends a ForgetOwner.
TEST_P(HubSocketGone, StopsWhatTheDepartedAppLeftMoving) {
    const auto& c = GetParam();
    HubHarness h;
    h.open_port();
    h.connect("a");
    h.hub.recipients.insert("a");
    // Ownership is set up by noting the name of a command under the socket's id, one name for the
    // jog and another for the laser.
    if (c.jog_owner) h.hub.owners.note("a", "jog:start");
    if (c.laser_owner) h.hub.owners.note("a", "lasertest:on");
    // The snapshot has to be in place before the disconnect, because the hub chooses its commands
    // from the workflow, state and spindle word it finds at that moment.
    h.set_snapshot([&](auto& s) {
        s.workflow = c.workflow;
        s.status.state = c.state;
        set_spindle(s, c.spindle);
    });
    h.disconnect("a");
    EXPECT_FALSE(h.hub.app_sockets.contains("a"));
    EXPECT_FALSE(h.hub.recipients.contains("a"));
    EXPECT_EQ(commands_of<cc::command::StopJog>(h.sent()).size(), c.stops_jog ? 1u : 0u);
    const auto realtime = commands_of<cc::command::Realtime>(h.sent());
    EXPECT_EQ(realtime.size(), c.cancels_jog ? 1u : 0u);
    if (!realtime.empty()) {
        EXPECT_EQ(realtime[0].kind, cc::RealtimeKind::JogCancel);
    }
    EXPECT_EQ(commands_of<cc::command::LaserTestOff>(h.sent()).size(), c.laser_off ? 1u : 0u);
    // Holds for everything the departure sends, ForgetOwner included: the gate is Always and the
    // origin is the default one.
    for (const auto& sent : h.sent()) {
        EXPECT_EQ(sent.gate, machine::RequestGate::Always);
        EXPECT_EQ(sent.origin, CommandOrigin{});
    }
    if (c.owners_cleared) {
        EXPECT_FALSE(h.hub.owners.jog().has_value());
        EXPECT_FALSE(h.hub.owners.laser().has_value());
    } else {
        EXPECT_EQ(h.hub.owners.jog().has_value(), c.jog_owner);
        EXPECT_EQ(h.hub.owners.laser().has_value(), c.laser_owner);
    }
}

using W = cc::WorkflowState;
// With an idle workflow a jog owner in "Jog" gets a StopJog, and a laser owner gets a LaserTestOff
// unless the spindle word is "M5". While a job runs nothing is stopped and the owners stay. While
// it is paused only the jog is cancelled: the row with both owners, "Jog" and "M3" expects one
// JogCancel but no LaserTestOff.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubSocketGone,
    ::testing::Values(
        Departure{"JogOwnerWhileJogging", W::Idle, "Jog", "M5", true, false, true, false, false, true},
        Departure{"JogOwnerAfterTheJogEnded", W::Idle, "Idle", "M5", true, false, false, false, false, true},
        Departure{"NotTheOwner", W::Idle, "Jog", "M3", false, false, false, false, false, true},
        Departure{"LaserOwnerWithSpindleOn", W::Idle, "Idle", "M4", false, true, false, false, true, true},
        Departure{"LaserOwnerWithSpindleOff", W::Idle, "Idle", "M5", false, true, false, false, false, true},
        Departure{"OwnerOfBothWhileAJobRuns", W::Running, "Jog", "M3", true, true, false, false, false, false},
        // A paused program (a tool change) lets its operator jog; a phone
        // that sleeps mid-jog must not leave the jog running.
        Departure{"JogOwnerJoggingWhileAJobIsPaused", W::Paused, "Jog", "M3", true, true, false, true, false, false},
        Departure{"JogOwnerNotJoggingWhileAJobIsPaused", W::Paused, "Hold", "M3", true, false, false, false, false,
                  false}),
    [](const auto& info) { return info.param.name; });

// The socket is forgotten, yet "a" stays the owner of the jog: owners are cleared only together
// with the commands to a machine, and there is none here.
TEST(HubSockets, WithNoPortOpenADepartureOnlyForgetsTheSocket) {
    HubHarness h;
    h.connect("a");
    h.hub.owners.note("a", "jog:start");
    h.disconnect("a");
    EXPECT_FALSE(h.hub.app_sockets.contains("a"));
    EXPECT_EQ(h.hub.owners.jog(), std::optional<std::string>("a"));
}

// Lines it queued and the machine has not read must not run later on
// another app's unlock: the controller forgets them, whatever the workflow.
TEST(HubSockets, ADepartedAppsQueuedLinesAreForgotten) {
    // Each workflow gets a harness of its own, so that the count of one ForgetOwner covers a
    // single departure.
    for (const auto workflow : {cc::WorkflowState::Idle, cc::WorkflowState::Paused, cc::WorkflowState::Running}) {
        HubHarness h;
        h.open_port();
        h.connect("a");
        h.set_snapshot([&](auto& s) { s.workflow = workflow; });
        h.disconnect("a");
        const auto forgotten = commands_of<cc::command::ForgetOwner>(h.sent());
        ASSERT_EQ(forgotten.size(), 1u);
        EXPECT_EQ(forgotten[0].owner, "a");
    }
}

// The requests of an app carry it, so that what they queue can be forgotten
// with it.
TEST(HubSockets, AnAppsRequestsCarryItAsTheirOwner) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    // The command is given as coming from socket "a"; the hub must put that id into the owner
    // field of what it sends, the same field that ForgetOwner names later.
    hub_command(h.hub, h.command("a", "gcode", json::Array{json::Value("G0 X1")}));
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.sent().at(0).owner, "a");
}

// The port is open, so a command could be sent; for an id that never connected not even a
// ForgetOwner is.
TEST(HubSockets, AnUnknownSocketGoingChangesNothing) {
    HubHarness h;
    h.open_port();
    hub_on_socket_gone(h.hub, "nobody");
    EXPECT_TRUE(h.sent().empty());
}

// Asked twice, first without a port and then with one open but no job, because the query must cope
// with both.
TEST(HubSuspension, AQueryWithNoJobAnswersFalse) {
    HubHarness h;
    EXPECT_FALSE(hub_suspend_query(h.hub));
    h.open_port();
    EXPECT_FALSE(hub_suspend_query(h.hub));
    EXPECT_TRUE(h.sent().empty());
}

// The paused case runs first, while nothing has been sent yet. That makes the pause of the running
// job the first entry, which the last check relies on.
TEST(HubSuspension, ARunningJobIsHeldAndAPausedOneLeftAlone) {
    HubHarness h;
    h.open_port();
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Paused; });
    EXPECT_TRUE(hub_suspend_query(h.hub));
    EXPECT_TRUE(h.sent().empty());
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    EXPECT_TRUE(hub_suspend_query(h.hub));
    ASSERT_EQ(commands_of<cc::command::PauseProgram>(h.sent()).size(), 1u);
    EXPECT_EQ(h.sent()[0].name, "gcode:pause");
}

// The reason is left on the hub as pending rather than published at once, and the reset goes out
// under the command name "reset".
TEST(HubSuspension, TheHostSuspendedResetsTheMachineAndMarksTheRunsEnd) {
    HubHarness h;
    h.open_port();
    hub_on_host_suspended(h.hub, true);
    EXPECT_EQ(h.hub.pending_end_reason, (PendingEndReason{true, "suspended"}));
    ASSERT_EQ(commands_of<cc::command::Reset>(h.sent()).size(), 1u);
    EXPECT_EQ(h.sent()[0].name, "reset");
}

}  // namespace
}  // namespace tessaline::hub
