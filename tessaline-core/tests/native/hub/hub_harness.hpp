#pragma once
// A Hub as the machine service builds it, over real stores in a temporary
// data folder, with a link that records what the hub sends, a snapshot the
// test sets, acknowledgements that record their answers, and sockets that
// receive the outbox by the delivery rule.
//
//   HubHarness h;
//   h.connect("s1");
//   h.open_port("/dev/ttyACM0");
//   h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
//   hub_command(h.hub, h.command("s1", "homing"));
//   EXPECT_EQ(h.delivered("s1").back().event, "command:rejected");

#include "job/job_store.hpp"
#include "job/program_arrival.hpp"
#include "job/program_store.hpp"
#include "history/history_store.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/native/machine_link.hpp"
#include "native/service/service_message.hpp"
#include "native/hub/hub.hpp"
#include "runtime/channel.hpp"

#include <cnc/controller/commands.hpp>
#include <tessaline/json/value.hpp>
#include <tessaline/testing/recording_link.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::hub::testing {

namespace cc = cnc::controller;

// The link the harness opens records what the hub sends, and laser_mode is
// the command any test may send when it wants an answer (testing/include).
using tessaline::testing::laser_mode;
using tessaline::testing::LinkRecord;
using tessaline::testing::RecordingLink;
using tessaline::testing::SentRequest;

// An acknowledgement that keeps every answer it is given (the hub calls it
// at most once; more calls are a fault the tests see).
struct AckRecord {
    std::vector<json::Array> answers;
    bool answered() const { return !answers.empty(); }
};
// What an acknowledgement answered once with one value holds.
inline std::vector<json::Array> one_answer(json::Value value) { return {json::Array{std::move(value)}}; }

inline Acknowledgement recording_ack(const std::shared_ptr<AckRecord>& record) {
    return [record](json::Array values) { record->answers.push_back(std::move(values)); };
}

// The commands of one alternative among those sent.
template <typename Command>
std::vector<Command> commands_of(const std::vector<SentRequest>& sent) {
    std::vector<Command> found;
    for (const auto& request : sent) {
        for (const auto& command : request.commands) {
            if (const auto* one = std::get_if<Command>(&command)) found.push_back(*one);
        }
    }
    return found;
}

class HubHarness {
public:
    HubHarness() : hub(make_setup()) {}

    ::tessaline::testing::TempDir dir;  // declared first: the stores live in it
    std::shared_ptr<job::ProgramStore> programs;
    std::shared_ptr<machine::MachineConfigStore> config;
    std::shared_ptr<LinkRecord> link = std::make_shared<LinkRecord>();
    std::shared_ptr<machine::SharedControllerSnapshot> snapshot;
    BroadcastReceiver<MachineEvent> machine_events;
    std::optional<native::ServiceInboxReceiver> inbox;
    std::int64_t now = 1'700'000'000'000;  // the hub's clock
    Hub hub;

    // --- Sockets: connected ones receive the outbox by the delivery rule.

    AppSocket socket(std::string_view id) const {
        return AppSocket{std::string(id), "device-" + std::string(id), "Phone " + std::string(id)};
    }
    // Connects the socket as the service does: its entry in the socket
    // table, then the hub's handler (which greets it with "startup").
    void connect(std::string_view id) {
        connected_.insert(std::string(id));
        hub.socket_handles.insert_or_assign(std::string(id), nullptr);
        hub_on_socket_connected(hub, socket(id));
    }
    void disconnect(std::string_view id) {
        connected_.erase(std::string(id));
        hub.socket_handles.erase(std::string(id));
        hub_on_socket_gone(hub, id);
    }

    // Takes the outbox and delivers it: every connected socket, or the listed
    // ids that are still connected, in the entry's order.
    void deliver() {
        auto outbox = hub.outbox.take();
        for (auto& emit : outbox) {
            std::vector<std::string> ids;
            if (const auto* list = std::get_if<std::vector<std::string>>(&emit.recipients)) {
                ids = *list;
            } else {
                ids.assign(connected_.begin(), connected_.end());
            }
            for (const auto& id : ids) {
                if (!connected_.contains(id)) continue;
                received_[id].push_back(EventArgs{emit.event, emit.args});
            }
        }
    }
    // Everything the socket received so far (the outbox delivered first).
    const std::vector<EventArgs>& delivered(std::string_view id) {
        deliver();
        return received_[std::string(id)];
    }
    // The names of the events the socket received, leaving out "startup".
    std::vector<std::string> event_names(std::string_view id) {
        std::vector<std::string> names;
        for (const auto& event : delivered(id)) {
            if (event.event != "startup") names.push_back(event.event);
        }
        return names;
    }
    void forget_deliveries() {
        deliver();
        received_.clear();
    }

    // --- The port.

    // An open port as the port-opened handler leaves it, without the open's
    // events: the link records, the snapshot is the test's.
    void open_port(std::string port = "/dev/ttyACM0", std::uint32_t baudrate = 115200, std::uint64_t link_id = 1) {
        link = std::make_shared<LinkRecord>();
        snapshot = std::make_shared<machine::SharedControllerSnapshot>(idle_controller_snapshot());
        OpenedPort opened;
        opened.port = std::move(port);
        opened.options.baudrate = baudrate;
        opened.link = std::make_unique<RecordingLink>(link);
        opened.snapshot = snapshot;
        opened.link_id = link_id;
        hub.open_port = std::move(opened);
    }
    // The outcome of an open, as the service hands it over: a recording link
    // and a fresh snapshot.
    machine::OpenOutcome opened_link(std::uint64_t link_id = 1) {
        link = std::make_shared<LinkRecord>();
        snapshot = std::make_shared<machine::SharedControllerSnapshot>(idle_controller_snapshot());
        return machine::LinkBundle{std::make_unique<RecordingLink>(link), snapshot, link_id};
    }

    void set_snapshot(const std::function<void(machine::ControllerSnapshot&)>& change) {
        auto next = snapshot ? snapshot->read() : idle_controller_snapshot();
        change(next);
        if (snapshot) snapshot->replace(std::move(next));
    }
    const std::vector<SentRequest>& sent() const { return link->sent; }

    // --- Messages, as the socket layer builds them.

    native::message::Command command(std::string_view socket_id, std::string_view name, json::Array arguments = {},
                                      Acknowledgement ack = {}, std::string port = "/dev/ttyACM0") const {
        return native::message::Command{socket(socket_id), std::move(port), std::string(name), std::move(arguments),
                                         std::move(ack), {}};
    }

    // A program kept in the store.
    job::ProgramHandle store_program(std::string bytes = "G0 X1\nG1 X2 F100\n") {
        auto stored = job::store_program_text(*programs, std::move(bytes));
        if (!stored) ADD_FAILURE() << stored.error();
        return *stored;
    }

private:
    HubSetup make_setup() {
        programs = *job::create_program_store(dir.path());
        config = std::make_shared<machine::MachineConfigStore>(dir / "tessaline-config.json", machine::MachineConfig{});
        auto [events, receiver] = broadcast_channel<MachineEvent>(1024);
        machine_events = std::move(receiver);
        auto [sender, inbox_receiver] = native::service_inbox();
        inbox.emplace(std::move(inbox_receiver));
        HubSetup setup;
        setup.clock = [this] { return now; };
        setup.config = config;
        setup.programs = programs;
        setup.history = history::open_history_store(dir.path(), programs);
        setup.job_store = job::JobStore{dir / "jobs", dir / "surface-maps"};
        setup.machine_events = std::move(events);
        setup.inbox = std::move(sender);
        setup.protocol = json::Value(json::Object{{"minClient", json::Value(7)}, {"version", json::Value(7)}});
        setup.host_name = "workshop";
        return setup;
    }

    std::set<std::string> connected_;
    std::map<std::string, std::vector<EventArgs>> received_;
};

}  // namespace tessaline::hub::testing
