#include "server/machine_service.hpp"

namespace tessaline {

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor, const MachineServiceSetup&,
                                                   ShutdownReceiver shutdown) {
    MachineServiceHandle handle;
    auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
    handle.state_summary_sender = std::move(summary_tx);
    handle.link = std::make_shared<ServiceLink>(ServiceLink{std::move(summary_rx)});
    handle.native = std::make_shared<NativeState>();
    // Until the hub admits apps, every socket is refused.
    handle.socket_service = register_socket_namespace(
        executor,
        {.middleware = [](const http::Request&, socketio::Extensions&) -> std::expected<void, std::string> {
             return std::unexpected("Unauthorized");
         },
         .on_connection = nullptr},
        std::move(shutdown));
    handle.tasks.push_back(handle.socket_service->shutdown_task);
    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);
    handle.machine_events = std::move(events_tx);
    return handle;
}

}  // namespace tessaline
