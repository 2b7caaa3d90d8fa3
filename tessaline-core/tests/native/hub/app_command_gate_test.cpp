// The door of the apps' commands: dropped for a port that is not the open
// one, refused while a program runs or is paused with moves pending, and
// otherwise handed on with the owners and the manual-activity time kept.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::AckRecord;
using testing::HubHarness;
using testing::one_answer;
using testing::recording_ack;

// The refusal texts are compared whole with the intent log and the acknowledgement, so a change of
// their wording in the hub has to be made here too.
constexpr std::string_view kJobRunning = "A job is running. Pause it before sending commands.";
constexpr std::string_view kMovesPending =
    "The machine is still finishing the queued moves. Try again once it has stopped.";
constexpr std::string_view kJobInProgress = "A job is in progress. Stop it first.";

// The gate treats names by class: the first passes in each workflow state of the table, the second
// is refused as soon as a program runs or is paused, and the third depends on the state and, when
// paused, on the acknowledgements.
enum class NameClass { AlwaysAllowed, Job, Other };

// One row of the table. The same expected refusal holds for each name that names_of() gives for
// the class.
struct GateCase {
    cc::WorkflowState workflow;
    bool acknowledged;
    NameClass names;
    std::string_view refusal;  // empty: passes
};

std::vector<std::string> names_of(NameClass names) {
    switch (names) {
    case NameClass::AlwaysAllowed: return {"feedhold", "jog:stop", "gcode:resume", "statusreport", "autolevel:stop"};
    case NameClass::Job: return {"job:load", "job:start", "autolevel:start"};
    // An unknown name belongs here as well: the gate does not check that a command exists, so on
    // an idle machine it passes like "jog".
    case NameClass::Other: return {"jog", "spindle:off", "homing", "no such command"};
    }
    return {};
}

// A name that differs from a listed one only in case is an other name.
std::string case_changed(std::string name) {
    // Only the first lower-case letter is raised, so "jog:stop" becomes "Jog:stop"; the break
    // keeps the rest of the name as it was.
    for (auto& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    return name;
}

std::string state_name(cc::WorkflowState state) { return std::string(cc::workflow_state_name(state)); }

// GoogleTest needs parameter names that are unique and made of letters, digits or underscores. The
// three parts together tell the rows apart, for example a paused state followed by
// "MovesPendingOther".
std::string gate_case_name(const ::testing::TestParamInfo<GateCase>& info) {
    const auto& c = info.param;
    const char* names = c.names == NameClass::AlwaysAllowed ? "AlwaysAllowed" : c.names == NameClass::Job ? "Job" : "Other";
    return state_name(c.workflow) + (c.acknowledged ? "Acknowledged" : "MovesPending") + names;
}

class HubGate : public ::testing::TestWithParam<GateCase> {};

// Runs each name of the class twice, once as listed and once with its case changed. The listed
// name must meet the refusal of the row, the changed one the refusal of an other name.
TEST_P(HubGate, RefusesByWorkflowStateAcknowledgementAndNameClass) {
    const auto& c = GetParam();
    std::vector<std::pair<std::string, std::string_view>> commands;
    for (auto& name : names_of(c.names)) {
        // The expectation for the changed name is worked out here, not taken from the row. While a
        // program runs, "feedhold" passes but "Feedhold" is refused with kJobRunning. This line
        // must come before the next one, which moves the name away.
        commands.emplace_back(case_changed(name), c.workflow == cc::WorkflowState::Idle ? std::string_view()
                                                  : c.workflow == cc::WorkflowState::Running
                                                      ? kJobRunning
                                                  : c.acknowledged ? std::string_view()
                                                                   : kMovesPending);
        commands.emplace_back(std::move(name), c.refusal);
    }
    for (const auto& [name, refusal] : commands) {
        SCOPED_TRACE(name);
        // A fresh harness for each name keeps the log at one entry and the manual-activity time
        // unset, which the checks below rely on.
        HubHarness h;
        h.open_port();
        h.connect("a");
        h.set_snapshot([&](auto& s) {
            s.workflow = c.workflow;
            s.all_acknowledged = c.acknowledged;
        });
        auto ack = std::make_shared<AckRecord>();
        hub_command(h.hub, h.command("a", name, {}, recording_ack(ack)));
        ASSERT_EQ(h.hub.intent_log.size(), 1u);
        // An accepted command is logged too, only without a refusal. Its acknowledgement is not
        // checked here, because the answer is up to the command itself and not to the gate.
        if (refusal.empty()) {
            EXPECT_FALSE(h.hub.intent_log[0].refusal.has_value());
            EXPECT_TRUE(h.event_names("a").empty());
        } else {
            // A refusal shows up in three places with the same outcome: in the log, as an event to
            // the sender and as the single answer to the acknowledgement.
            EXPECT_EQ(h.hub.intent_log[0].refusal, std::optional<std::string>(refusal));
            EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"command:rejected"}));
            EXPECT_EQ(ack->answers, one_answer(json::Value(refusal)));
            // A refused command must not count as manual activity, or a rejected click would look
            // like someone working at the machine.
            EXPECT_FALSE(h.hub.last_manual_activity_at.has_value());
        }
    }
}

using W = cc::WorkflowState;
// The acknowledgement flag changes the result only for an other name in a paused program: it
// passes once the moves are acknowledged and meets kMovesPending before that. In the remaining
// pairs of rows that differ in the flag alone, the refusal is the same.
INSTANTIATE_TEST_SUITE_P(
    Table, HubGate,
    ::testing::Values(GateCase{W::Idle, true, NameClass::AlwaysAllowed, ""}, GateCase{W::Idle, true, NameClass::Job, ""},
                      GateCase{W::Idle, true, NameClass::Other, ""},
                      GateCase{W::Running, true, NameClass::AlwaysAllowed, ""},
                      GateCase{W::Running, false, NameClass::AlwaysAllowed, ""},
                      GateCase{W::Running, true, NameClass::Job, kJobInProgress},
                      GateCase{W::Running, true, NameClass::Other, kJobRunning},
                      GateCase{W::Running, false, NameClass::Other, kJobRunning},
                      GateCase{W::Paused, true, NameClass::AlwaysAllowed, ""},
                      GateCase{W::Paused, false, NameClass::AlwaysAllowed, ""},
                      GateCase{W::Paused, true, NameClass::Job, kJobInProgress},
                      GateCase{W::Paused, false, NameClass::Job, kJobInProgress},
                      GateCase{W::Paused, true, NameClass::Other, ""},
                      GateCase{W::Paused, false, NameClass::Other, kMovesPending}),
    gate_case_name);

// A machine in alarm writes nothing: a zero, a jog or G-code lines sent then
// are refused with why and what to do, while what unlocks it, homes it or
// resets it goes on to the machine.
TEST(HubGateDoor, AMachineInAlarmRefusesWhatItCannotTakeWithAReason) {
    constexpr std::string_view kInAlarm =
        "The machine is in alarm. Unlock it or home it, then send the command again.";
    // The flag tells whether the name goes on to the machine in alarm.
    const std::pair<std::string_view, bool> cases[] = {
        {"wcs:zero", false}, {"jog", false}, {"gcode", false}, {"probe:run", false}, {"macro:run", false},
        {"unlock", true},    {"homing", true}, {"reset", true}, {"statusreport", true},
    };
    for (const auto& [name, passes] : cases) {
        SCOPED_TRACE(name);
        HubHarness h;
        h.open_port();
        h.connect("a");
        // Only the reported machine state is set; the workflow state stays as the harness has it,
        // so the refusal comes from the alarm and not from a running job.
        h.set_snapshot([](auto& s) { s.status.state = "Alarm"; });
        auto ack = std::make_shared<AckRecord>();
        hub_command(h.hub, h.command("a", name, {}, recording_ack(ack)));
        ASSERT_EQ(h.hub.intent_log.size(), 1u);
        if (passes) {
            EXPECT_FALSE(h.hub.intent_log[0].refusal.has_value());
            // Passing the gate is not enough here: the command must also have led to something
            // sent to the controller.
            EXPECT_FALSE(h.sent().empty());
            continue;
        }
        EXPECT_EQ(h.hub.intent_log[0].refusal, std::optional<std::string>(kInAlarm));
        EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"command:rejected"}));
        EXPECT_EQ(ack->answers, one_answer(json::Value(kInAlarm)));
        EXPECT_TRUE(h.sent().empty());
    }
}

TEST(HubGateDoor, ACommandForAPortThatIsNotOpenIsDroppedUnanswered) {
    // The first round has no port open at all, the second has one open that is not the port the
    // command names.
    for (const bool open : {false, true}) {
        HubHarness h;
        if (open) h.open_port("/dev/ttyUSB0");
        h.connect("a");
        auto ack = std::make_shared<AckRecord>();
        hub_command(h.hub, h.command("a", "homing", {}, recording_ack(ack)));
        // A dropped command differs from a refused one: it leaves no log entry, no event and no
        // answer, so the sender learns nothing of it.
        EXPECT_FALSE(ack->answered());
        EXPECT_TRUE(h.event_names("a").empty());
        EXPECT_TRUE(h.hub.intent_log.empty());
        EXPECT_TRUE(h.sent().empty());
    }
}

TEST(HubGateDoor, ReadingCommandsAreNoManualActivity) {
    HubHarness h;
    h.open_port();
    hub_command(h.hub, h.command("a", "statusreport"));
    hub_command(h.hub, h.command("a", "settings:read"));
    // Both commands above were let through, yet the time is still unset; the stop below sets it to
    // the clock of the harness.
    EXPECT_FALSE(h.hub.last_manual_activity_at.has_value());
    hub_command(h.hub, h.command("a", "jog:stop"));
    EXPECT_EQ(h.hub.last_manual_activity_at, h.now);
}

TEST(HubGateDoor, OwnersFollowTheAcceptedCommands) {
    HubHarness h;
    h.open_port();
    hub_command(h.hub, h.command("a", "jog:start"));
    hub_command(h.hub, h.command("b", "laserpointer:on"));
    EXPECT_EQ(h.hub.owners.jog(), std::optional<std::string>("a"));
    EXPECT_EQ(h.hub.owners.laser(), std::optional<std::string>("b"));
    hub_command(h.hub, h.command("b", "jogCancel"));  // clearing does not look at who clears
    EXPECT_FALSE(h.hub.owners.jog().has_value());
    // The running program makes "lasertest:off" a refused name, so the change of owner that comes
    // with an accepted command does not happen.
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    hub_command(h.hub, h.command("a", "lasertest:off"));  // refused: the owner stays
    EXPECT_EQ(h.hub.owners.laser(), std::optional<std::string>("b"));
}

}  // namespace
}  // namespace tessaline::hub
