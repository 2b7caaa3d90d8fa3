#include "server/machine_service.hpp"

#include "http/main_router.hpp"

namespace tessaline {

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor&, const MachineServiceSetup&,
                                                   ShutdownReceiver) {
    MachineServiceHandle handle;
    auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
    handle.state_summary_sender = std::move(summary_tx);
    handle.link = std::make_shared<ServiceLink>(ServiceLink{std::move(summary_rx)});
    handle.native = std::make_shared<NativeState>();
    handle.socket_service = std::make_shared<SocketService>();
    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);
    handle.machine_events = std::move(events_tx);
    return handle;
}

http::Router native_routes(const AppState&) { return http::Router(); }

http::Handler native_socket_layer(std::shared_ptr<SocketService>, http::Handler inner) { return inner; }

http::Response proxy_to_driver(const AppState&, const http::Request&) {
    return http::json_error(502, "the machine driver is not reachable");
}

}  // namespace tessaline
