#include "server/machine_service.hpp"

#include "logging/logging.hpp"
#include "machine/native/service_loop.hpp"
#include "native/socket/app_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessaline {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Placeholder until the service loop lands: drops what arrives, which
// releases its acknowledgements unanswered and its inbox tokens.
asio::awaitable<void> drain_inbox(machine::ServiceInboxReceiver inbox, ShutdownReceiver shutdown) {
    static const auto log = log_target("tessaline_core::native::service");
    for (;;) {
        auto woken = co_await (inbox.recv() || wait_for_shutdown(shutdown));
        if (woken.index() == 1 || !std::get<0>(woken)) co_return;
        log->debug("no machine service yet: dropping a message of kind {}",
                   static_cast<int>(machine::message_kind(*std::get<0>(woken))));
    }
}

}  // namespace

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor,
                                                   const MachineServiceSetup& setup, ShutdownReceiver shutdown) {
    MachineServiceHandle handle;
    auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
    handle.state_summary_sender = std::move(summary_tx);
    handle.link = std::make_shared<ServiceLink>(ServiceLink{std::move(summary_rx)});
    auto [inbox, inbox_rx] = machine::service_inbox();
    machine::ServicePublisher publisher;
    handle.service = publisher.handle(std::move(inbox));
    handle.native = std::make_shared<NativeState>();
    handle.native->service = handle.service;
    handle.native->clock = system_wall_clock();
    handle.tasks.push_back(spawn_task(executor, "machine service inbox", drain_inbox(std::move(inbox_rx), shutdown)));
    handle.socket_service = register_socket_namespace(
        executor, native::app_namespace(setup.pairing, handle.service.inbox), std::move(shutdown));
    handle.tasks.push_back(handle.socket_service->shutdown_task);
    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);
    handle.machine_events = std::move(events_tx);
    return handle;
}

}  // namespace tessaline
