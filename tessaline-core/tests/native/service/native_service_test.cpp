/*
 * Drives the native service by hand, one message at a time, and checks what it emits, queues or
 * answers. Most messages pass through handle_service_message and then after_wake, which together
 * make one step; no loop runs in the background. Callbacks stand in for the app sockets and note
 * emits in sent_ and closings in disconnected_, while the port provider counts each open and lets
 * it fail. Work given to the pool comes back as a message in the inbox, which the test reads
 * itself. Replies meant for a route arrive on one-shot channels and are polled with try_recv.
 */
#include "native/service/native_service.hpp"

#include "history/run_progress.hpp"

#include "history/history_store.hpp"
#include "history/native_stores.hpp"
#include "job/program_arrival.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "socketio/server.hpp"
#include "tessaline/testing/recording_link.hpp"
#include "tests/runtime/run_coro.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace tessaline::native {
namespace {

namespace cc = cnc::controller;
using namespace std::chrono_literals;
using tessaline::testing::LinkRecord;
using tessaline::testing::RecordingLink;
using tessaline::testing::run_coro;

// One service on a real data folder, with app sockets that record what they
// are sent and a port provider that only counts.
class ServiceDispatch : public ::testing::Test {
protected:
    // One emit to one socket, so a broadcast to three sockets leaves three entries.
    struct Sent {
        std::string socket;
        std::string event;
        json::Array args;
    };

    // Pairing has to start before build, which hands pairing_ to the service. A socket is accepted
    // only while its device is in this list, so d1 and d2 are the devices the tests connect with.
    void SetUp() override {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(pairing::PairedDevice{"d1", "Phone", "", "f", {}});
        core.paired_devices.push_back(pairing::PairedDevice{"d2", "Tablet", "", "f", {}});
        pairing_ = pairing::start_pairing(core, dir_.path() / "tessaline-core.json",
                                          [] { return std::int64_t{1'767'225'600'000}; }, io_.get_executor());
        build();
    }

    // A failed ASSERT returns from build only, with service_ still null. GoogleTest then skips the
    // test body, because the fatal failure happened during SetUp.
    void build() {
        auto config = machine::load_machine_config(dir_.path(), std::nullopt);
        ASSERT_TRUE(config);
        config_ = *config;
        auto stores = history::open_native_stores(dir_.path());
        ASSERT_TRUE(stores);
        stores_ = std::move(*stores);
        // The sending end goes to the hub and the receiving end stays with the fixture, so the
        // test takes out what pool jobs post.
        auto [inbox, receiver] = service_inbox();
        inbox_ = inbox;
        receiver_ = std::move(receiver);

        NativeServiceSetup setup;
        // The hub's clock stands at the same fixed moment as the one given to pairing.
        setup.hub = hub::HubSetup{
            .clock = [] { return std::int64_t{1'767'225'600'000}; },
            .config = config_,
            .programs = stores_.programs,
            .history = stores_.history,
            .job_store = stores_.jobs.store,
            .machine_events = broadcast_channel<MachineEvent>(16).first,
            .inbox = inbox,
            .protocol = json::Value(json::Object{}),
            .host_name = "bench",
        };
        setup.pairing = pairing_;
        setup.provider.list = std::make_shared<const machine::PortLister>([]() -> machine::PortList {
            return std::vector<machine::PortEntry>{machine::PortEntry{"/dev/ttyUSB0", std::nullopt, false}};
        });
        setup.provider.open = std::make_shared<const machine::PortOpener>([this](std::string_view, const machine::PortOpenOptions&) -> machine::OpenedPort {
            // Counted before the failure is returned, so opens_ tells how often an open was tried,
            // not how often one succeeded.
            ++opens_;
            return std::unexpected(cnc::io::IoError{cnc::io::IoErrorKind::NotFound, "no such port"});
        });
        setup.sockets.emit = [this](const socketio::SocketHandle& socket, std::string_view event, json::Array args) {
            sent_.push_back(Sent{name_of(socket), std::string(event), std::move(args)});
        };
        setup.sockets.disconnect = [this](const socketio::SocketHandle& socket) { disconnected_.push_back(name_of(socket)); };
        // Stands in for the delivery of the hub's outbox. Recipients are either a list of ids or,
        // in any other case, every socket in the map passed in.
        setup.sockets.deliver = [this](std::vector<hub::HubEmit> outbox, const SocketHandles& sockets) {
            for (auto& emit : outbox) {
                std::vector<std::string> ids;
                if (auto* list = std::get_if<std::vector<std::string>>(&emit.recipients)) {
                    ids = *list;
                } else {
                    for (const auto& [id, handle] : sockets) ids.push_back(id);
                }
                for (const auto& id : ids) {
                    // Ids without an entry in the map are skipped: with s1 and s2 connected, an
                    // emit to s1 and s9 leaves one entry, for s1.
                    if (sockets.contains(id)) sent_.push_back(Sent{id, emit.event, emit.args});
                }
            }
        };
        // The offer holds only the request id, since the tests count offers and do not look inside
        // them.
        setup.sockets.pairing_offer = [](const pairing::PendingRequest& request) {
            json::Object offer;
            offer["request_id"] = request.request_id;
            return json::Value(std::move(offer));
        };
        service_ = std::make_unique<NativeService>(std::move(setup));
    }

    // Finds the id by the address of the handle. A second connect under the same id replaces the
    // handle in handles_, so the first one then reads as "?".
    std::string name_of(const socketio::SocketHandle& socket) const {
        for (const auto& [name, handle] : handles_) {
            if (handle.get() == &socket) return name;
        }
        return "?";
    }

    // One full step of the service. Tests that want to see queued work call handle_service_message
    // alone and look at the queue before after_wake runs.
    void apply(ServiceMessage message) {
        service_->handle_service_message(std::move(message));
        service_->after_wake();
    }

    void connect(const std::string& id, const std::string& device) {
        auto handle = std::make_shared<socketio::SocketHandle>();
        // The handle must be known before the message is applied, because the service may greet or
        // close the socket within that same step and name_of has to find it.
        handles_[id] = handle;
        apply(message::SocketConnected{AppSocket{id, device, "Phone"}, handle});
    }

    // Gives the event names in the order they were sent, without their arguments.
    std::vector<std::string> events_to(const std::string& socket) const {
        std::vector<std::string> events;
        for (const auto& sent : sent_) {
            if (sent.socket == socket) events.push_back(sent.event);
        }
        return events;
    }

    // Opens a port in the hub directly, as a successful open leaves it.
    std::shared_ptr<LinkRecord> open_port(std::string name, machine::ControllerSnapshot snapshot = {}) {
        // The record is shared with the link, so the test can still read what was sent to the
        // controller after the link has moved into the hub. The provider is not involved, and
        // opens_ stays as it was.
        auto sent = std::make_shared<LinkRecord>();
        hub::OpenedPort port;
        port.port = std::move(name);
        port.link = std::make_unique<RecordingLink>(sent);
        port.snapshot = std::make_shared<machine::SharedControllerSnapshot>(std::move(snapshot));
        // A controller event that carries a different id belongs to another link, not to this
        // port.
        port.link_id = 7;
        service_->hub().open_port = std::move(port);
        return sent;
    }

    // Changes the pairing state only. The service acts on the request when it gets PairingChanged,
    // when before_loop runs or when a socket connects.
    void submit_pairing_request(const std::string& name) {
        pairing_->change([&](pairing::PairingState& s, std::int64_t now) {
            return pairing::submit_pairing_request(s, name, "uuid-" + name, std::nullopt, now);
        });
    }

    // Declared first and therefore destroyed last, so the folder outlives the stores and the
    // service that use it.
    testing::TempDir dir_;
    // Serves only as an executor for pairing; no test runs it.
    asio::io_context io_;
    std::shared_ptr<pairing::PairingService> pairing_;
    std::shared_ptr<machine::MachineConfigStore> config_;
    history::NativeStores stores_;
    ServiceInbox inbox_;
    ServiceInboxReceiver receiver_;
    std::unique_ptr<NativeService> service_;
    std::map<std::string, std::shared_ptr<socketio::SocketHandle>> handles_;
    std::vector<Sent> sent_;
    std::vector<std::string> disconnected_;
    // Atomic because the opener may run on a pool thread while the test holds the same counter.
    std::atomic<int> opens_{0};
};

// The second connection replaces the entry under s1. name_of knows only the newer handle, so a
// closing noted as s1 is that of the second connection.
TEST_F(ServiceDispatch, ASocketIsGreetedAndTwoConnectionsUnderOneIdLeaveOneEntryWithTheSecondDevice) {
    connect("s1", "d1");
    EXPECT_EQ(events_to("s1"), (std::vector<std::string>{"startup"}));
    connect("s1", "d2");
    EXPECT_EQ(service_->hub().socket_handles.size(), 1u);
    // The entry holds the second device: revoking it closes the socket.
    pairing_->change([](pairing::PairingState& s, std::int64_t) {
        std::erase_if(s.core.paired_devices, [](const auto& d) { return d.device_id == "d2"; });
    });
    apply(message::PairingChanged{});
    EXPECT_EQ(disconnected_, (std::vector<std::string>{"s1"}));
}

// No PairingChanged is applied here, so the service must check the device against the pairing
// state when the socket connects. The socket is closed without being greeted.
TEST_F(ServiceDispatch, ADeviceRevokedBeforeItsSocketConnectedIsClosedAndNeverJoins) {
    pairing_->change([](pairing::PairingState& s, std::int64_t) {
        std::erase_if(s.core.paired_devices, [](const auto& d) { return d.device_id == "d2"; });
    });
    connect("s2", "d2");
    EXPECT_EQ(disconnected_, (std::vector<std::string>{"s2"}));
    EXPECT_TRUE(service_->hub().socket_handles.empty());
    EXPECT_TRUE(events_to("s2").empty());
    apply(message::SocketGone{"s2"});  // its own end follows and changes nothing
    EXPECT_TRUE(service_->hub().socket_handles.empty());
}

// One PairingChanged closes both sockets of d2. The entries are counted after the sockets' own
// SocketGone messages, which leave only s1.
TEST_F(ServiceDispatch, ARevocationClosesEverySocketOfThatDeviceAndNoOther) {
    connect("s1", "d1");
    connect("s2", "d2");
    connect("s3", "d2");
    pairing_->change([](pairing::PairingState& s, std::int64_t) {
        std::erase_if(s.core.paired_devices, [](const auto& d) { return d.device_id == "d2"; });
    });
    apply(message::PairingChanged{});
    EXPECT_EQ(disconnected_, (std::vector<std::string>{"s2", "s3"}));
    apply(message::SocketGone{"s2"});
    apply(message::SocketGone{"s3"});
    EXPECT_EQ(service_->hub().socket_handles.size(), 1u);
}

TEST_F(ServiceDispatch, AWaitingRequestIsOfferedToEveryAppOnceAndToEachAppThatConnectsLater) {
    // Runs while no request is waiting, so the one submitted later is new to the service and gets
    // offered.
    service_->before_loop();
    connect("s1", "d1");
    connect("s2", "d1");
    submit_pairing_request("Laptop");
    apply(message::PairingChanged{});
    // The second message brings no new request and must not repeat the offer.
    apply(message::PairingChanged{});
    auto offers = [&](const std::string& socket) {
        return std::ranges::count(events_to(socket), std::string("pair:request"));
    };
    EXPECT_EQ(offers("s1"), 1);
    EXPECT_EQ(offers("s2"), 1);
    // An app that connects later gets the waiting request as it connects, without another
    // PairingChanged.
    connect("s3", "d1");
    EXPECT_EQ(offers("s3"), 1);
}

// before_loop marks the waiting request as already offered although no app is connected. Without
// that mark s1 would get it twice, once on connecting and once from the PairingChanged that
// follows.
TEST_F(ServiceDispatch, ARequestWaitingAtStartGoesOnlyToAppsAsTheyConnect) {
    submit_pairing_request("Laptop");
    service_->before_loop();
    EXPECT_TRUE(service_->last_offered_request());
    connect("s1", "d1");
    apply(message::PairingChanged{});
    EXPECT_EQ(std::ranges::count(events_to("s1"), std::string("pair:request")), 1);
}

TEST_F(ServiceDispatch, AJobEventGoesToEveryConnectedApp) {
    apply(message::JobEvent{json::Value("nobody hears this")});
    EXPECT_TRUE(sent_.empty());
    connect("s1", "d1");
    connect("s2", "d2");
    // Drops the greetings, so that only the job event is left to compare.
    sent_.clear();
    apply(message::JobEvent{json::Value(json::Object{})});
    EXPECT_EQ(events_to("s1"), (std::vector<std::string>{"job:event"}));
    EXPECT_EQ(events_to("s2"), (std::vector<std::string>{"job:event"}));
}

TEST_F(ServiceDispatch, MachineSettingsReachEveryAppAndTheToolSettingsTheOpenController) {
    connect("s1", "d1");
    sent_.clear();
    apply(message::MachineSettingsChanged{json::Value(json::Object{})});
    EXPECT_EQ(events_to("s1"), (std::vector<std::string>{"machine:settings"}));

    // The changed settings above were applied with no port open and reached only the app. From
    // here on there is a controller to tell as well.
    auto requests = open_port("COM4");
    apply(message::ToolChanged{});
    ASSERT_EQ(requests->sent.size(), 1u);
    ASSERT_EQ(requests->sent[0].commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cc::command::SetToolChangeOptions>(requests->sent[0].commands[0]));
    // With a port open, changed machine settings also send a request to the controller, which
    // takes the count from 1 to 2.
    apply(message::MachineSettingsChanged{json::Value(json::Object{})});
    EXPECT_EQ(requests->sent.size(), 2u);
}

// With no controller to take the new options the change is dropped, and the apps are not told of
// it either.
TEST_F(ServiceDispatch, ToolChangedWithNoOpenPortDoesNothing) {
    connect("s1", "d1");
    sent_.clear();
    apply(message::ToolChanged{});
    EXPECT_TRUE(sent_.empty());
}

struct CreateJobCase {
    std::string name;
    std::optional<std::string> open;  // the open port's name
    cc::WorkflowState workflow;
    std::string port;  // the one asked for
    std::uint16_t status;
    std::string message;
    // GoogleTest finds this function through the type of its argument and prints the case's name
    // instead of its raw bytes.
    friend void PrintTo(const CreateJobCase& c, std::ostream* out) { *out << c.name; }
};

class CreateJobRefusals : public ServiceDispatch, public ::testing::WithParamInterface<CreateJobCase> {};

// Each refusal is in the channel as soon as the step is over, and nothing has been queued. The
// first check says that an answer came, the second that it is an error.
TEST_P(CreateJobRefusals, AnswerAtOnce) {
    const auto& c = GetParam();
    if (c.open) {
        machine::ControllerSnapshot snapshot;
        snapshot.workflow = c.workflow;
        open_port(*c.open, snapshot);
    }
    auto [reply, answer] = oneshot<CreateJobAnswer>();
    // The program is null, as these refusals are decided before one is needed.
    apply(message::CreateJob{c.port, "job", std::nullopt, json::Value(), nullptr, std::move(reply)});
    auto got = answer.try_recv();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), (HttpRefusal{c.status, c.message}));
    EXPECT_TRUE(service_->hub().work.empty());
}

// An empty port name is refused even while a port is open; there is no falling back to that one.
// Names are compared exactly, so com4 does not find COM4. A paused job blocks a new one just as a
// running job does, with 409 instead of 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateJobRefusals,
    ::testing::Values(
        CreateJobCase{"NoPortNamedWithNoneOpen", std::nullopt, cc::WorkflowState::Idle, "", 400, "No port specified"},
        CreateJobCase{"NoPortNamedWithOneOpen", "COM4", cc::WorkflowState::Idle, "", 400, "No port specified"},
        CreateJobCase{"NothingOpen", std::nullopt, cc::WorkflowState::Idle, "COM4", 400, "Controller not found"},
        CreateJobCase{"AnotherPortOpen", "COM4", cc::WorkflowState::Idle, "COM3", 400, "Controller not found"},
        CreateJobCase{"TheNameDiffersInCase", "COM4", cc::WorkflowState::Idle, "com4", 400, "Controller not found"},
        CreateJobCase{"AJobPaused", "COM4", cc::WorkflowState::Paused, "COM4", 409, "A job is in progress. Stop it first."},
        CreateJobCase{"AJobRunning", "COM4", cc::WorkflowState::Running, "COM4", 409,
                      "A job is in progress. Stop it first."}),
    [](const ::testing::TestParamInfo<CreateJobCase>& info) { return info.param.name; });

// The message is handled without after_wake, so the analysis is still in the queue and can be
// inspected.
TEST_F(ServiceDispatch, AnAcceptedJobCreationQueuesTheAnalysisOfItsProgram) {
    open_port("COM4");
    auto program = job::store_program_text(*stores_.programs, "G0 X1\n");
    ASSERT_TRUE(program);
    auto [reply, answer] = oneshot<CreateJobAnswer>();
    // A context that is not an object is replaced by an empty object instead of refusing the job.
    json::Value context = json::Value("not an object");
    service_->handle_service_message(message::CreateJob{"COM4", "job", std::nullopt, context,
                                                        std::make_shared<job::ProgramHandle>(*program), std::move(reply)});
    ASSERT_EQ(service_->hub().work.program_analyses.size(), 1u);
    const auto& queued = service_->hub().work.program_analyses[0];
    EXPECT_EQ(queued.job_name, "job");
    EXPECT_EQ(queued.context, json::Value(json::Object{}));
    EXPECT_EQ(queued.requester.event, "job:create");
    EXPECT_FALSE(answer.try_recv());  // answered once the analysis is back
}

// The analysis answer, error first and data second, as the job route gets it.
struct CreateAnswerCase {
    std::string name;
    json::Array answer;
    CreateJobAnswer expected;
    friend void PrintTo(const CreateAnswerCase& c, std::ostream* out) { *out << c.name; }
};

class CreateJobAnswers : public ServiceDispatch, public ::testing::WithParamInterface<CreateAnswerCase> {};

// Shows how the answer of an analysis is turned into the reply for the route, without running an
// analysis.
TEST_P(CreateJobAnswers, ReachTheRouteOnce) {
    open_port("COM4");
    auto program = job::store_program_text(*stores_.programs, "G0 X1\n");
    ASSERT_TRUE(program);
    auto [reply, answer] = oneshot<CreateJobAnswer>();
    service_->handle_service_message(message::CreateJob{"COM4", "job", std::nullopt, json::Value(),
                                                        std::make_shared<job::ProgramHandle>(*program), std::move(reply)});
    ASSERT_EQ(service_->hub().work.program_analyses.size(), 1u);
    // Calls the queued request's ack directly, as the finished analysis would, with the arguments
    // of the case.
    service_->hub().work.program_analyses[0].requester.ack(GetParam().answer);
    auto got = answer.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, GetParam().expected);
}

json::Value job_object() {
    json::Object job;
    job["id"] = "j1";
    return json::Value(std::move(job));
}

// An error that is not text, to show that it ends up in the sentence as JSON.
json::Value code_object() {
    json::Object error;
    error["code"] = 1;
    return json::Value(std::move(error));
}

// A null or absent error means success, and absent data then becomes null: both an empty list and
// a lone null give a null value. A text error is put into the 500 sentence as it stands, without
// quotes, and an object is written out as JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateJobAnswers,
    ::testing::Values(
        CreateAnswerCase{"NullErrorAndData", json::Array{json::Value(nullptr), job_object()}, job_object()},
        CreateAnswerCase{"NoArgumentsAtAll", json::Array{}, json::Value(nullptr)},
        CreateAnswerCase{"NullErrorWithoutData", json::Array{json::Value(nullptr)}, json::Value(nullptr)},
        CreateAnswerCase{"ATextError", json::Array{json::Value("Empty G-code")},
                         std::unexpected(HttpRefusal{500, "Failed to load G-code: Empty G-code"})},
        CreateAnswerCase{"AnObjectError", json::Array{code_object()},
                         std::unexpected(HttpRefusal{500, "Failed to load G-code: {\"code\":1}"})}),
    [](const ::testing::TestParamInfo<CreateAnswerCase>& info) { return info.param.name; });

TEST_F(ServiceDispatch, AnUnsupportedControllerIsRefusedWithoutOpeningAnything) {
    connect("s1", "d1");
    json::Object options;
    options["controllerType"] = "Smoothie";
    // Optional, so that an ack that was not called can be told from one called with no arguments.
    std::optional<json::Array> acked;
    apply(message::OpenPort{"/dev/ttyUSB0", AppSocket{"s1", "d1", "Phone"}, json::Value(options),
                            [&](json::Array args) { acked = std::move(args); }, {}});
    // The refusal goes to the ack as its only argument, and the provider's opener is not reached.
    EXPECT_EQ(opens_, 0);
    ASSERT_TRUE(acked);
    EXPECT_EQ(*acked, (json::Array{json::Value("Not supported controller: Smoothie")}));
}

// The counter stays at 0 because the outcome holds an error, and no port is left open in the hub.
TEST_F(ServiceDispatch, AFailedOpenSpendsNoLinkId) {
    apply(message::PortOpened{"/dev/ttyUSB0", machine::PortOpenOptions{},
                              std::unexpected(cnc::io::IoError{cnc::io::IoErrorKind::NotFound, "gone"})});
    EXPECT_EQ(service_->link_counter(), 0u);
    EXPECT_FALSE(service_->hub().open_port);
}

// The outcome is applied directly, without the provider or the pool. A failed listing sends
// nothing, not even an empty list, and a good one goes only to the socket that asked.
TEST_F(ServiceDispatch, APortListIsAnsweredToTheAskingSocketAndAFailedOneNotAtAll) {
    connect("s1", "d1");
    connect("s2", "d1");
    sent_.clear();
    apply(message::PortsListed{"s1", std::unexpected(cnc::io::IoError{cnc::io::IoErrorKind::Other, "no"})});
    EXPECT_TRUE(sent_.empty());
    apply(message::PortsListed{"s1", std::vector<machine::PortEntry>{machine::PortEntry{"COM3", std::nullopt, false}}});
    EXPECT_EQ(events_to("s1"), (std::vector<std::string>{"serialport:list"}));
    EXPECT_TRUE(events_to("s2").empty());
}

// Waits for the next message that a pool job posts.
ServiceMessage next_message(ServiceInboxReceiver& receiver) {
    // Blocks the test until a message is there. A closed inbox throws, so the test fails with a
    // reason instead of going on without a message.
    return run_coro([&]() -> asio::awaitable<ServiceMessage> {
        auto message = co_await receiver.recv();
        if (!message) throw std::runtime_error("the inbox closed");
        co_return std::move(*message);
    }());
}

// Follows a request through the pool and back: the lister returns its one port, and the result
// waits in the inbox with the id of the asking socket. The test takes it out, so it is not applied
// to the service.
TEST_F(ServiceDispatch, AListRequestRunsTheProvidersListOnThePoolAndComesBackAsPortsListed) {
    apply(message::ListPorts{"s1", {}});
    auto listed = next_message(receiver_);
    auto* ports = std::get_if<message::PortsListed>(&listed);
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->socket_id, "s1");
    ASSERT_TRUE(ports->outcome);
    EXPECT_EQ(ports->outcome->size(), 1u);
}

TEST_F(ServiceDispatch, AnOldLinksEventStillStartsTheDeferredOpen) {
    open_port("COM4");
    service_->hub().open_to_start = hub::OpenRequest{"/dev/ttyUSB0", machine::PortOpenOptions{}};
    // The open port has link id 7, so the end of link 99 must not close it. The step still starts
    // the open that was waiting.
    apply(message::ControllerEvent{99, machine::update::Closed{}});
    EXPECT_FALSE(service_->hub().open_to_start);
    EXPECT_EQ(service_->hub().open_port->port, "COM4");  // another link's end leaves the open port
    auto opened = next_message(receiver_);
    auto* port = std::get_if<message::PortOpened>(&opened);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port, "/dev/ttyUSB0");
    // Read after the result has arrived, because by then the opener has surely run. The open
    // itself failed, as it does for each call to this provider.
    EXPECT_EQ(opens_, 1);
}

// The first reply carries the decision, while the second carries no value and only tells that the
// message has been dealt with. Both are there right after the step.
TEST_F(ServiceDispatch, SuspensionRepliesAreAlwaysAnswered) {
    auto [query, queried] = oneshot<bool>();
    apply(message::SuspendQuery{std::move(query)});
    auto allowed = queried.try_recv();
    ASSERT_TRUE(allowed);
    EXPECT_FALSE(*allowed);  // no job would be interrupted
    auto [done, completed] = oneshot<std::monostate>();
    apply(message::HostSuspended{false, std::move(done)});
    EXPECT_TRUE(completed.try_recv());
}

// The handle is taken before the port opens and still sees it later, so it reads a published value
// and not a copy from its creation. The change is made directly in the hub and shows only after
// after_wake.
TEST_F(ServiceDispatch, TheOpenPortIsPublishedAfterTheStep) {
    auto handle = service_->handle();
    service_->after_wake();
    EXPECT_EQ(handle.open_port.get(), std::nullopt);
    open_port("COM4");
    service_->after_wake();
    EXPECT_EQ(handle.open_port.get(), std::optional<std::string>("COM4"));
}

// The same run is both in the queue and in the progress file on disk, as when the service stops
// before recording it. It must end up in the history once.
TEST_F(ServiceDispatch, RunsStillQueuedAtShutdownAreRecordedAndTheirProgressOnDiskGoes) {
    auto program = job::store_program_text(*stores_.programs, "G0 X1\n");
    ASSERT_TRUE(program);
    const auto progress_path = history::run_progress_path(stores_.history->folder());
    auto progress = std::make_shared<history::RunProgressFile>(progress_path);
    service_->hub().run_progress = progress;
    history::RunRecord record;
    record.name = "the last run";
    record.outcome = history::RunOutcome::Disconnected;
    history::FinishedRun run{record, std::nullopt, {}, *program};
    // Saved before the run is moved into the queue below. The check that follows makes sure the
    // file is there, so its absence at the end means it was removed.
    progress->save(progress->take_ticket(), run);
    ASSERT_TRUE(std::filesystem::exists(progress_path));
    service_->hub().work.finished_runs.push_back(std::move(run));
    // What is left is handed out as a callable, which the test runs itself; it is empty when there
    // is nothing to do.
    auto work = service_->final_work();
    ASSERT_TRUE(work);
    work();
    auto records = history::history_records_newest_first(*stores_.history);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "the last run");
    // The next start finds nothing to record a second time.
    EXPECT_FALSE(std::filesystem::exists(progress_path));
    EXPECT_FALSE(service_->final_work());  // nothing is left
}

}  // namespace
}  // namespace tessaline::native
