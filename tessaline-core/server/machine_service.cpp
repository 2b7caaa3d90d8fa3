#include "server/machine_service.hpp"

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

}  // namespace tessaline
