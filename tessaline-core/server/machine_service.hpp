#pragma once
// Starting native mode's machine service and the handles the run keeps of it.

#include "error.hpp"
#include "native/service/service_handle.hpp"
#include "native/routes.hpp"
#include "native/socket_layer.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tessaline {

struct ServiceLink {
    WatchReceiver<MachineStateSummary> state_summary;
    native::ServiceHandle service;  // the inbox and the other published values
};

struct MachineServiceHandle {
    std::vector<TaskHandle> tasks;  // in start order
    std::shared_ptr<NativeState> native;
    std::shared_ptr<ServiceLink> link;
    std::shared_ptr<SocketService> socket_service;
    // The apps' sockets post into its inbox.
    native::ServiceHandle service;
    BroadcastSender<MachineEvent> machine_events;
};

struct MachineServiceSetup {
    std::filesystem::path data_dir;
    std::optional<json::Value> config;
    std::shared_ptr<pairing::PairingService> pairing;
    bool simulated_machine = false;
    std::optional<std::filesystem::path> watch_directory;  // the run option, before it is resolved
};

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor,
                                                   const MachineServiceSetup& setup, ShutdownReceiver shutdown);

}  // namespace tessaline
