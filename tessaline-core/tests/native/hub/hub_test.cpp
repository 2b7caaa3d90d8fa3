// The hub's record and outbox: queueing and delivery order, the refusal of
// an app request, the intent log, request ids, and the way controller
// requests reach the link, including requests that the link never took.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::AckRecord;
using testing::commands_of;
using testing::HubHarness;
using testing::laser_mode;
using testing::one_answer;
using testing::recording_ack;

// The expected payload of a "command:rejected" event, built apart from the hub's own code so that
// the two can be compared.
json::Value rejected(std::string_view command, std::string_view port, std::string_view reason) {
    json::Object o;
    o.insert_or_assign("command", json::Value(command));
    o.insert_or_assign("port", json::Value(port));
    o.insert_or_assign("reason", json::Value(reason));
    return json::Value(std::move(o));
}

// Queueing delivers nothing by itself. The first event_names call empties the outbox for both
// sockets, and the second reads what "b" already received.
TEST(HubOutbox, EventsQueuedInOneHandlerReachEachRecipientInOrder) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    h.hub.recipients = {"a", "b"};
    queue_emit_to_port(h.hub, "first", {});
    queue_emit_to_port(h.hub, "second", {});
    EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(h.event_names("b"), (std::vector<std::string>{"first", "second"}));
}

// The recipients go in as "b", "a" and are listed in the queued entry as "a", "b". Since the entry
// owns a copy, "c" does not get an event queued before it joined.
TEST(HubOutbox, PortRecipientsAreCopiedWhenQueuedInAscendingOrder) {
    HubHarness h;
    h.hub.recipients = {"b", "a"};
    queue_emit_to_port(h.hub, "now", {});
    h.hub.recipients.insert("c");  // joins after the event was queued
    ASSERT_EQ(h.hub.outbox.queued().size(), 1u);
    EXPECT_EQ(h.hub.outbox.queued()[0].recipients, Recipients(std::vector<std::string>{"a", "b"}));
}

// Being connected is not enough: "a" is missing from the hub's recipients, so the queued list is
// empty.
TEST(HubOutbox, AnEventToAPortNobodyJoinedReachesNobody) {
    HubHarness h;
    h.connect("a");
    queue_emit_to_port(h.hub, "lonely", {});
    EXPECT_TRUE(h.event_names("a").empty());
}

// The queued entry still names "a" after the disconnect. Delivery checks each id against the
// connected sockets, so one that has gone must not stop the rest of the list.
TEST(HubOutbox, ASocketGoneBeforeDeliveryIsSkippedAndTheOthersStillReceive) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    h.hub.recipients = {"a", "b"};
    queue_emit_to_port(h.hub, "news", {});
    h.disconnect("a");
    EXPECT_TRUE(h.event_names("a").empty());
    EXPECT_EQ(h.event_names("b"), (std::vector<std::string>{"news"}));
}

// Unlike a port event, this entry holds no list of ids. "b" connects after the event was queued
// and still receives it.
TEST(HubOutbox, EveryConnectedSocketMeansTheSocketsConnectedAtDelivery) {
    HubHarness h;
    h.connect("a");
    queue_emit(h.hub, EveryConnectedSocket{}, "everyone", {});
    h.connect("b");
    EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"everyone"}));
    EXPECT_EQ(h.event_names("b"), (std::vector<std::string>{"everyone"}));
}

// Both sockets are recipients of the port's events, so the silence at "b" shows that a refusal is
// addressed to the sender and not to the port. One refusal has three effects: the event, the
// answer to the acknowledgement and an entry in the intent log.
TEST(HubRefusal, GoesToTheSenderAloneWithCommandPortReasonAndAnswersTheAck) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    h.hub.recipients = {"a", "b"};
    auto ack = std::make_shared<AckRecord>();
    reject_request(h.hub, h.socket("a"), "/dev/ttyACM0", "homing", "No.", recording_ack(ack));
    const auto& events = h.delivered("a");
    // The "startup" greeting from connecting comes earlier in the list, so the refusal is looked
    // for at the end.
    ASSERT_EQ(events.back().event, "command:rejected");
    EXPECT_EQ(events.back().args, (json::Array{rejected("homing", "/dev/ttyACM0", "No.")}));
    // Comparing the written text also fixes the member names and their order as an app receives
    // them.
    EXPECT_EQ(json::write_value(events.back().args[0]), R"({"command":"homing","port":"/dev/ttyACM0","reason":"No."})");
    EXPECT_TRUE(h.event_names("b").empty());
    ASSERT_EQ(ack->answers.size(), 1u);
    EXPECT_EQ(ack->answers[0], (json::Array{json::Value("No.")}));
    ASSERT_EQ(h.hub.intent_log.size(), 1u);
    EXPECT_EQ(h.hub.intent_log[0].refusal, std::optional<std::string>("No."));
    EXPECT_EQ(h.hub.intent_log[0].device_id, "device-a");
}

// An intent is logged for a device, and here there is no socket to take one from, so the log stays
// empty. The connected "a" must not be told of a request it did not make.
TEST(HubRefusal, WithoutSocketOnlyTheAckIsAnswered) {
    HubHarness h;
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    reject_request(h.hub, std::nullopt, "/dev/ttyACM0", "open", "No.", recording_ack(ack));
    EXPECT_TRUE(h.event_names("a").empty());
    EXPECT_TRUE(h.hub.intent_log.empty());
    EXPECT_EQ(ack->answers, one_answer(json::Value("No.")));
}

// The acknowledgement passed here is empty, so the refusal must get through without calling it.
TEST(HubRefusal, WithNeitherSocketNorAckNothingHappens) {
    HubHarness h;
    h.connect("a");
    reject_request(h.hub, std::nullopt, "/dev/ttyACM0", "open", "No.", {});
    EXPECT_TRUE(h.event_names("a").empty());
    EXPECT_TRUE(h.hub.intent_log.empty());
}

// The loop records "cmd0" to "cmd500", one more than the log holds. The oldest entry goes, leaving
// "cmd1" in front. Times come from the hub's clock, which the harness fixes at h.now.
TEST(HubIntentLog, The501stIntentPushesOutTheFirst) {
    HubHarness h;
    for (int i = 0; i < 501; ++i) record_intent(h.hub, h.socket("a"), "cmd" + std::to_string(i), std::nullopt);
    ASSERT_EQ(h.hub.intent_log.size(), kIntentLogCapacity);
    EXPECT_EQ(h.hub.intent_log.front().command, "cmd1");
    EXPECT_EQ(h.hub.intent_log.back().command, "cmd500");
    EXPECT_EQ(h.hub.intent_log.back().at, h.now);
}

// Callers may read the snapshot without first checking for a port: they get an idle one in which
// nothing waits for an answer.
TEST(HubSnapshot, WithNoPortOpenItReadsAsIdleWithNoJob) {
    HubHarness h;
    const auto snapshot = read_controller_snapshot(h.hub);
    EXPECT_EQ(snapshot.workflow, cc::WorkflowState::Idle);
    EXPECT_FALSE(job_in_progress(snapshot));
    EXPECT_TRUE(snapshot.all_acknowledged);
}

TEST(HubLink, WithoutAnOpenPortARequestIsDropped) {
    HubHarness h;
    EXPECT_FALSE(send_controller_commands(h.hub, {}, {cc::command::QueryStatus{}}));
}

// An empty origin passes at any time, a named one is gated as a command, and a raw write has its
// own gate although its origin is named too. The request's name is the origin's name for commands,
// but the given text "G0" for the raw write.
TEST(HubLink, TheGateFollowsTheKindOfRequest) {
    HubHarness h;
    h.open_port();
    send_controller_commands(h.hub, CommandOrigin{}, {cc::command::QueryStatus{}});
    send_controller_commands(h.hub, CommandOrigin{"homing", {}, "a"}, {cc::command::QueryStatus{}});
    send_over_link(h.hub, HubRequest{{cc::command::WriteRaw{{'G', '0'}}}, CommandOrigin{"write", {}, "a"}, "G0"});
    ASSERT_EQ(h.sent().size(), 3u);
    EXPECT_EQ(h.sent()[0].gate, machine::RequestGate::Always);
    EXPECT_EQ(h.sent()[1].gate, machine::RequestGate::Command);
    EXPECT_EQ(h.sent()[1].name, "homing");
    EXPECT_EQ(h.sent()[2].gate, machine::RequestGate::RawWrite);
    EXPECT_EQ(h.sent()[2].name, "G0");
    EXPECT_EQ(h.sent()[2].origin, (CommandOrigin{"write", {}, "a"}));
}

// The port is still open here, but its link refuses. The caller sees the same false as with no
// port.
TEST(HubLink, AGoneControllerRefusesTheRequest) {
    HubHarness h;
    h.open_port();
    h.link->accepting = false;
    EXPECT_FALSE(send_controller_commands(h.hub, CommandOrigin{}, {cc::command::QueryStatus{}}));
}

// No port at all, or a port whose I/O thread has gone.
void lose_the_link(HubHarness& h, bool port_open) {
    // A new harness has no port open, so that case needs no setup.
    if (!port_open) return;
    h.open_port();
    // This must follow open_port, which replaces h.link with a new record. Set earlier, the flag
    // would land on the discarded one and the new link would accept requests.
    h.link->accepting = false;
}

// The hub numbers requests itself, and the id leaves with the origin. A MachineCommand also
// carries it in its reply field, here {true, 2}. The entry kept under the same id remembers the
// shape in which the answer is to be given.
TEST(HubAwaitingAnswer, RequestIdsStartAtOneAndTravelWithTheOrigin) {
    HubHarness h;
    h.open_port();
    EXPECT_EQ(send_awaiting_answer(h.hub, CommandOrigin{"lasermode:set", {}, "a"}, AnswerShape::Plain, {}, laser_mode), 1u);
    EXPECT_EQ(send_awaiting_answer(h.hub, CommandOrigin{"probe:axis", {}, "a"}, AnswerShape::WithProbeResult, {},
                                   cc::MachineCommand{}),
              2u);
    ASSERT_EQ(h.sent().size(), 2u);
    EXPECT_EQ(h.sent()[0].origin->request_ids, (std::vector<std::uint64_t>{1}));
    const auto machine = commands_of<cc::command::RunMachineCommand>(h.sent());
    ASSERT_EQ(machine.size(), 1u);
    EXPECT_EQ(machine[0].reply, (cc::ReplyTo{true, 2}));
    // An app that gave no acknowledgement still has an entry.
    EXPECT_EQ(h.hub.pending_answers.size(), 2u);
    ASSERT_NE(h.hub.pending_answers.find(2), nullptr);
    EXPECT_EQ(h.hub.pending_answers.find(2)->shape, AnswerShape::WithProbeResult);
}

// A request the link did not take is never answered by a controller; a later
// port's answers must not find it waiting.
TEST(HubAwaitingAnswer, ARequestTheLinkDidNotTakeIsAnsweredAtOnceAndNotKept) {
    for (const bool port_open : {false, true}) {
        SCOPED_TRACE(port_open ? "link gone" : "no port");
        HubHarness h;
        lose_the_link(h, port_open);
        auto ack = std::make_shared<AckRecord>();
        const auto id = send_awaiting_answer(h.hub, CommandOrigin{"settings:write", {}, "a"}, AnswerShape::Plain,
                                             recording_ack(ack), laser_mode);
        // The id is used up even though the request failed. last_id stays at 1, so a later request
        // cannot receive the same number.
        EXPECT_EQ(id, 1u);
        EXPECT_TRUE(h.hub.pending_answers.empty());
        EXPECT_EQ(ack->answers, one_answer(json::Value("The machine was disconnected.")));
        EXPECT_EQ(h.hub.pending_answers.last_id(), 1u);
    }
}

// Load and start travel in one request, load first, so no other request can come between them. The
// load is registered under id 1, the same id the origin carries, which ties a later report to this
// entry.
TEST(HubProgramLoad, RegistersTheLoadAndStartsRightAfterWhenAsked) {
    HubHarness h;
    h.open_port();
    auto program = h.store_program();
    LoadOptions options{.then = LoadOptions::Then::StartRun, .name = "part.nc"};
    ASSERT_TRUE(load_program(h.hub, CommandOrigin{"job:start", {}, "a"}, program,
                             json::Value(json::Object{{"depth", json::Value(2)}}), std::move(options)));
    ASSERT_EQ(h.hub.loads_in_flight.size(), 1u);
    EXPECT_EQ(h.hub.loads_in_flight[0].request_id, 1u);
    ASSERT_EQ(h.sent().size(), 1u);
    const auto& commands = h.sent()[0].commands;
    ASSERT_EQ(commands.size(), 2u);
    const auto& load = std::get<cc::command::LoadProgram>(commands[0]);
    EXPECT_EQ(load.name, "part.nc");
    EXPECT_EQ(load.source.size, program.size());
    // The one member of the JSON object, "depth", becomes the one variable of the load.
    ASSERT_EQ(load.variables.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cc::command::StartProgram>(commands[1]));
    EXPECT_EQ(h.sent()[0].origin->request_ids, (std::vector<std::uint64_t>{1}));
}

TEST(HubProgramLoad, TheSourceReadsTheStoredProgram) {
    HubHarness h;
    // The program handle is a temporary that ends with this statement, so the source must itself
    // keep whatever it needs to open a reader later.
    auto source = program_source_handle(h.store_program("G0 X1\n"));
    auto reader = source.source();
    ASSERT_TRUE(reader.has_value());
    std::array<std::uint8_t, 16> buffer{};
    auto got = (*reader)->read(buffer);
    ASSERT_TRUE(got.has_value());
    // The read reports how many bytes it filled, 6 of the 16 here. Only those are compared, since
    // the rest of the buffer is still zeros.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), "G0 X1\n");
}

// A load the controller never received must not be matched to the next
// port's "program loaded": it is not registered, and a start waiting for it
// is answered at once.
TEST(HubProgramLoad, ALoadTheLinkDidNotTakeIsNotRegistered) {
    for (const bool port_open : {false, true}) {
        SCOPED_TRACE(port_open ? "link gone" : "no port");
        HubHarness h;
        lose_the_link(h, port_open);
        auto ack = std::make_shared<AckRecord>();
        // For a load, the acknowledgement travels inside the options, which are moved into the
        // call. The shared record is how the test still sees the answer.
        LoadOptions options{.then = LoadOptions::Then::StartRun, .name = "part.nc", .ack = recording_ack(ack)};
        EXPECT_FALSE(load_program(h.hub, CommandOrigin{"job:start", {}, "a"}, h.store_program(), json::Value(),
                                  std::move(options)));
        EXPECT_TRUE(h.hub.loads_in_flight.empty());
        // Comparing the whole list also proves that the acknowledgement was answered exactly once.
        EXPECT_EQ(ack->answers, one_answer(json::Value("The machine was disconnected.")));
    }
}

}  // namespace
}  // namespace tessaline::hub
