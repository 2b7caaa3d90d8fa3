#pragma once
// The machine service's state in native mode and the one place where a
// ServiceMessage is applied to it: the hub, the app sockets that connected,
// the link counter, the port provider and the latest-value channels that the
// service alone writes. `native_service_task` (service_loop.hpp) drives it;
// everything that takes time leaves as a job on the blocking pool and comes
// back as a message.
//
// The app sockets belong to the socket layer above this floor, so the
// service reaches them only through the operations handed down in
// AppSocketOps: it keeps the sockets' handles without ever calling them.

#include "job/job_store.hpp"
#include "machine/native/io_thread.hpp"
#include "machine/native/port_provider.hpp"
#include "native/hub/hub.hpp"
#include "native/service/service_handle.hpp"
#include "native/service/service_loop.hpp"
#include "native/service/service_message.hpp"
#include "pairing/service.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::native {

using SocketHandles = std::map<std::string, std::shared_ptr<socketio::SocketHandle>, std::less<>>;

// What the service asks of the app sockets, given by the run's wiring.
struct AppSocketOps {
    // Sends one event to one socket; a failure is the socket layer's to log.
    std::function<void(const socketio::SocketHandle&, std::string_view event, json::Array args)> emit;
    // Closes the socket's connection; its SocketGone follows later.
    std::function<void(const socketio::SocketHandle&)> disconnect;
    // Delivers the outbox, in order, to the sockets of the table.
    std::function<void(std::vector<hub::HubEmit> outbox, const SocketHandles& sockets)> deliver;
    // The app-facing JSON of a pairing request.
    std::function<json::Value(const pairing::PendingRequest&)> pairing_offer;
};

struct NativeServiceSetup {
    hub::HubSetup hub;  // its inbox is the service's
    std::optional<job::KeptJob> kept_job;
    std::shared_ptr<pairing::PairingService> pairing;
    machine::PortProvider provider;
    AppSocketOps sockets;
    std::shared_ptr<machine::IoClock> io_clock = machine::steady_io_clock();
};

// The hub's auto-levelling record from the configuration's surface map.
machine::Autolevel probe_state_from_config(std::shared_ptr<machine::MachineConfigStore> config);

class NativeService final : public ServiceCore {
public:
    // Builds the hub, brings the kept job back and publishes the first summary.
    explicit NativeService(NativeServiceSetup setup);

    // A handle over the service's inbox and the values it publishes.
    ServiceHandle handle() const { return publisher_.handle(hub_.inbox); }

    void before_loop() override;
    void handle_service_message(ServiceMessage message) override;
    void after_wake() override;
    std::optional<OpenLink> open_link() override;
    bool stop_machine() override;
    void apply_late(ServiceMessage message) override;
    std::move_only_function<void()> final_work() override;

    hub::Hub& hub() { return hub_; }
    const std::optional<std::string>& last_offered_request() const { return last_offered_; }
    std::uint64_t link_counter() const { return link_counter_; }

private:
    void on_socket_connected(message::SocketConnected message);
    void on_socket_gone(message::SocketGone message);
    void on_pairing_changed();
    void on_ports_listed(message::PortsListed message);
    void on_port_opened(message::PortOpened message);
    void on_controller_event(message::ControllerEvent message);
    void accept_job_create(message::CreateJob message);
    void emit_machine_settings(json::Value settings);
    void push_tool_change_settings();
    void start_port_open(std::string port, machine::PortOpenOptions options);
    void start_work();

    void emit_to_socket(std::string_view socket_id, std::string_view event, json::Value argument);
    std::vector<std::string> connected_socket_ids() const;
    void close_revoked(std::string_view socket_id);

    hub::Hub hub_;
    ServicePublisher publisher_;
    std::shared_ptr<pairing::PairingService> pairing_;
    machine::PortProvider provider_;
    AppSocketOps sockets_;
    std::shared_ptr<machine::IoClock> io_clock_;
    // The paired device of each socket in the hub's socket table.
    std::map<std::string, std::string, std::less<>> socket_devices_;
    std::uint64_t link_counter_ = 0;
    std::optional<std::string> last_offered_;
    // The server is ending and the machine is being brought to a stop: no
    // request of an app is served any more.
    bool stopping_machine_ = false;
};

// Runs the service until the shutdown signal; the task owns the service.
asio::awaitable<void> run_native_service(std::unique_ptr<NativeService> service, ServiceInboxReceiver inbox,
                                         ShutdownReceiver shutdown, ServiceLoopOptions options = {});

}  // namespace tessaline::native
