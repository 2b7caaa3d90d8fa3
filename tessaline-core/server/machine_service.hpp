#pragma once
// What the run and the main router use of native mode's machine service and
// of its HTTP and socket endpoints. The machine service itself is built in
// machine/; until then the service starts no task, routes nothing and its
// socket layer passes every request through.

#include "error.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/app_state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tessaline {

// The socket.io server of native mode; its presence selects the native
// layout of the router.
struct SocketService {};

struct NativeState {};

struct ServiceLink {
    WatchReceiver<MachineStateSummary> state_summary;
};

struct MachineServiceHandle {
    std::vector<TaskHandle> tasks;  // in start order
    std::shared_ptr<NativeState> native;
    std::shared_ptr<ServiceLink> link;
    std::shared_ptr<SocketService> socket_service;
    BroadcastSender<MachineEvent> machine_events;
    WatchSender<MachineStateSummary> state_summary_sender;
};

struct MachineServiceSetup {
    std::filesystem::path data_dir;
    std::optional<json::Value> config;
    std::shared_ptr<pairing::PairingService> pairing;
    bool simulated_machine = false;
};

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor,
                                                   const MachineServiceSetup& setup, ShutdownReceiver shutdown);

// The router of the machine paths (native mode).
http::Router native_routes(const AppState& state);

// Puts the socket.io entry in front of one route.
http::Handler native_socket_layer(std::shared_ptr<SocketService> service, http::Handler inner);

// Driver mode: everything no route matches goes to the machine driver.
http::Response proxy_to_driver(const AppState& state, const http::Request& request);

}  // namespace tessaline
