// Controller event messages: the link-id filter, commands the I/O thread
// refused at the last moment, and the port's end with everything that
// depended on it.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::AckRecord;
using testing::HubHarness;
using testing::laser_mode;
using testing::one_answer;
using testing::recording_ack;


// Feeds controller updates into the hub through hub_on_controller_event and checks what becomes of
// its state and of the requests still waiting. The two helpers build the kinds of update used
// here: a command refused after it was sent, and the end of the port. A test opens a port, leaves
// something waiting on it (an answer, a program load, a run, a close or a reopen), delivers an
// update and looks at the acks, the delivered events and the hub's fields. The number passed with
// an update must be that of the open link, 1 unless a test opens with another, or the update has
// no effect.
machine::ControllerUpdate late_refusal(CommandOrigin origin, cc::CommandRefusal refusal) {
    return machine::update::Rejected{machine::make_boxed<CommandOrigin>(std::move(origin)), refusal};
}

// Without a text the close carries no error; with one it carries a BrokenPipe error holding that
// text.
machine::ControllerUpdate port_end(std::optional<std::string> error = std::nullopt) {
    if (!error) return machine::update::Closed{};
    return machine::update::Closed{cnc::io::IoError{cnc::io::IoErrorKind::BrokenPipe, *error}};
}

// The port is opened as link 2 while both messages are sent for link 1. The refusal names the id
// of an answer that really is waiting, so the link number alone keeps it from being applied.
TEST(HubControllerEvents, AMessageOfAnotherLinkIsIgnored) {
    HubHarness h;
    h.open_port("/dev/ttyACM0", 115200, 2);
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    // The returned id identifies the waiting answer. The refusal carries it back in its origin,
    // which is how the hub finds the ack to answer.
    const auto id = send_awaiting_answer(h.hub, CommandOrigin{"lasermode:set", {}, "a"}, AnswerShape::Plain,
                                         recording_ack(ack), laser_mode);
    hub_on_controller_event(h.hub, 1, late_refusal(CommandOrigin{"lasermode:set", {id}, "a"},
                                                   cc::CommandRefusal::JobRunning));
    hub_on_controller_event(h.hub, 1, port_end());
    EXPECT_TRUE(h.hub.open_port.has_value());
    EXPECT_FALSE(ack->answered());
    EXPECT_TRUE(h.event_names("a").empty());
}

// The first close empties open_port, so the second has no link to compare its number with. The hub
// must leave before it reads the port, since reading an empty optional is undefined behaviour.
TEST(HubControllerEvents, AfterThePortEndedNothingOfItsLinkIsApplied) {
    HubHarness h;
    h.open_port();
    hub_on_controller_event(h.hub, 1, port_end());
    ASSERT_FALSE(h.hub.open_port.has_value());
    hub_on_controller_event(h.hub, 1, port_end());  // no port: ignored, nothing to take
    EXPECT_FALSE(h.hub.open_port.has_value());
}

// One refusal has four effects: the ack gets the reason as a JSON string, its entry leaves
// pending_answers, the sender's socket gets command:rejected, and the newest entry of the intent
// log keeps the reason.
TEST(HubLateRefusal, TheSenderIsToldAndTheWaitingAckAnswered) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    const auto id = send_awaiting_answer(h.hub, CommandOrigin{"settings:write", {}, "a"}, AnswerShape::Plain,
                                         recording_ack(ack), laser_mode);
    hub_on_controller_event(h.hub, 1, late_refusal(CommandOrigin{"settings:write", {id}, "a"},
                                                   cc::CommandRefusal::StillMoving));
    const auto reason = "The machine is still finishing the queued moves. Try again once it has stopped.";
    EXPECT_EQ(ack->answers, one_answer(json::Value(reason)));
    EXPECT_TRUE(h.hub.pending_answers.empty());
    const auto& events = h.delivered("a");
    ASSERT_EQ(events.back().event, "command:rejected");
    // The comparison is on the written text, so it also pins the order of the members: command,
    // port, reason.
    EXPECT_EQ(json::write_value(events.back().args[0]),
              std::string(R"({"command":"settings:write","port":"/dev/ttyACM0","reason":")") + reason + "\"}");
    EXPECT_EQ(h.hub.intent_log.back().refusal, std::optional<std::string>(reason));
}

// Socket "gone" was not connected, so there is nobody to send command:rejected to and the outbox
// and intent log stay empty. The ack is held with the waiting answer and does not depend on
// finding the socket.
TEST(HubLateRefusal, WithTheSocketGoneOnlyTheAckIsAnswered) {
    HubHarness h;
    h.open_port();
    auto ack = std::make_shared<AckRecord>();
    const auto id = send_awaiting_answer(h.hub, CommandOrigin{"probe:run", {}, "gone"}, AnswerShape::WithProbeResult,
                                         recording_ack(ack), laser_mode);
    hub_on_controller_event(h.hub, 1, late_refusal(CommandOrigin{"probe:run", {id}, "gone"},
                                                   cc::CommandRefusal::JobRunning));
    EXPECT_EQ(ack->answers,
              one_answer(json::Value("A job is running. Pause it before sending commands.")));
    EXPECT_TRUE(h.hub.intent_log.empty());
    EXPECT_TRUE(h.hub.outbox.empty());
}

// A start loads its program first and leaves an entry in loads_in_flight until the load is
// settled. A refusal must remove that entry and answer the ack, or the requester would wait for a
// run that cannot begin.
TEST(HubLateRefusal, ALoadOfAStartIsTakenBackAndItsAckAnswered) {
    HubHarness h;
    h.open_port();
    auto ack = std::make_shared<AckRecord>();
    load_program(h.hub, CommandOrigin{"job:start", {}, std::nullopt}, h.store_program(), json::Value(),
                 LoadOptions{.then = LoadOptions::Then::StartRun, .name = "part", .ack = recording_ack(ack)});
    ASSERT_EQ(h.hub.loads_in_flight.size(), 1u);
    // The origin is taken from the command the hub sent, not from the one passed to load_program,
    // so the refusal carries what the hub itself put there.
    hub_on_controller_event(h.hub, 1, late_refusal(*h.sent()[0].origin, cc::CommandRefusal::JobInProgress));
    EXPECT_TRUE(h.hub.loads_in_flight.empty());
    EXPECT_EQ(ack->answers, one_answer(json::Value("A job is in progress. Stop it first.")));
}

// Three requests wait when the link ends: a plain answer, a load that should start a run, and a
// load without an ack. The first two hear the same sentence; the third has nobody to answer but
// must still be cleared.
TEST(HubPortEnd, EveryWaitingRequestIsAnsweredDisconnected) {
    HubHarness h;
    h.open_port();
    auto settings = std::make_shared<AckRecord>();
    auto start = std::make_shared<AckRecord>();
    send_awaiting_answer(h.hub, CommandOrigin{"settings:write", {}, "a"}, AnswerShape::Plain, recording_ack(settings),
                         laser_mode);
    load_program(h.hub, CommandOrigin{"job:start", {}, "a"}, h.store_program(), json::Value(),
                 LoadOptions{.then = LoadOptions::Then::StartRun, .name = "part", .ack = recording_ack(start)});
    load_program(h.hub, CommandOrigin{"job:load", {}, std::nullopt}, h.store_program(), json::Value(),
                 LoadOptions{.name = "plain"});
    // The error text of the close is not what the waiting requests hear; they get the hub's own
    // fixed sentence.
    hub_on_controller_event(h.hub, 1, port_end("the device went away"));
    EXPECT_FALSE(h.hub.open_port.has_value());
    EXPECT_EQ(settings->answers, one_answer(json::Value("The machine was disconnected.")));
    EXPECT_EQ(start->answers, one_answer(json::Value("The machine was disconnected.")));
    EXPECT_TRUE(h.hub.pending_answers.empty());
    EXPECT_TRUE(h.hub.loads_in_flight.empty());
}

TEST(HubPortEnd, TheJoinedSocketsAreToldTheEventsOfTheCloseAndLeaveThePort) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    h.connect("b");
    h.hub.recipients = {"a"};
    // Paused goes into the hub's own record of the workflow, so the close has a run state to bring
    // back to idle.
    h.hub.port_events.workflow = cc::WorkflowState::Paused;
    hub_on_controller_event(h.hub, 1, port_end());
    // The paused run ends first, while the socket still follows the port.
    EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"workflow:state", "serialport:close", "serialport:change"}));
    EXPECT_EQ(json::write_value(h.delivered("a")[1].args[0]), R"("idle")");
    EXPECT_EQ(json::write_value(h.delivered("a")[3].args[0]), R"({"inuse":false,"port":"/dev/ttyACM0"})");
    EXPECT_TRUE(h.event_names("b").empty());
    EXPECT_TRUE(h.hub.recipients.empty());
    EXPECT_EQ(h.hub.port_events.workflow, cc::WorkflowState::Idle);
}

TEST(HubPortEnd, ARunInProgressEndsDisconnectedInTheHistory) {
    HubHarness h;
    h.open_port();
    // A run needs a loaded program, so one is put in place by hand before start_program_run.
    h.hub.loaded_program = LoadedProgram{"part", json::Value(json::Object{}), h.store_program()};
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    start_program_run(h.hub);
    ASSERT_TRUE(h.hub.run.has_value());
    // Dropping the program at the port's end raises the generation by one. An estimate still being
    // computed for it then comes back with an old number and is not adopted.
    const auto generation = h.hub.run_estimate.generation;
    hub_on_controller_event(h.hub, 1, port_end("gone"));
    EXPECT_FALSE(h.hub.run.has_value());
    ASSERT_EQ(h.hub.work.finished_runs.size(), 1u);
    EXPECT_EQ(h.hub.work.finished_runs[0].record.outcome, history::RunOutcome::Disconnected);
    EXPECT_FALSE(h.hub.loaded_program.has_value());
    EXPECT_EQ(h.hub.run_estimate.generation, generation + 1);
}

// The ack waits for the reported end of the link, not for the request to close. Null is the answer
// for success.
TEST(HubPortEnd, CloseWaitersAreAnsweredWithNull) {
    HubHarness h;
    h.open_port();
    auto ack = std::make_shared<AckRecord>();
    hub_close_port(h.hub, native::message::ClosePort{h.socket("a"), "/dev/ttyACM0", recording_ack(ack), {}});
    EXPECT_FALSE(ack->answered());
    hub_on_controller_event(h.hub, 1, port_end());
    EXPECT_EQ(ack->answers, one_answer(json::Value()));
}

TEST(HubPortEnd, AWaitingReopenOpensThePortAgainWithItsOptions) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    native::message::OpenPort reopen;
    reopen.port = "/dev/ttyACM0";
    reopen.socket = h.socket("a");
    reopen.options = json::Value(json::Object{{"baudrate", json::Value(57600)}});
    reopen.ack = recording_ack(ack);
    // Nothing comes back to open yet: the port is in use at another rate and has to end first, so
    // the request is parked in pending_reopen.
    EXPECT_FALSE(hub_open_port(h.hub, std::move(reopen)).has_value());
    hub_on_controller_event(h.hub, 1, port_end());
    // The end of the port moves the parked request on: open_to_start holds the port with its
    // resolved options, pending_open holds the waiter, and pending_reopen is empty again.
    ASSERT_TRUE(h.hub.open_to_start.has_value());
    EXPECT_EQ(h.hub.open_to_start->port, "/dev/ttyACM0");
    EXPECT_EQ(h.hub.open_to_start->options.baudrate, 57600u);
    ASSERT_TRUE(h.hub.pending_open.has_value());
    EXPECT_FALSE(h.hub.pending_reopen.has_value());
    EXPECT_FALSE(ack->answered());
    // The reopen's requester is answered and joins as an open waiter.
    hub_on_port_opened(h.hub, "/dev/ttyACM0", h.hub.open_to_start->options, h.opened_link(2));
    EXPECT_EQ(ack->answers, one_answer(json::Value()));
    EXPECT_TRUE(h.hub.recipients.contains("a"));
    EXPECT_EQ(h.hub.open_port->options.baudrate, 57600u);
}

}  // namespace
}  // namespace tessaline::hub
