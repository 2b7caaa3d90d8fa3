#include "server/machine_service.hpp"

#include "history/native_stores.hpp"
#include "logging/logging.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/native/port_provider.hpp"
#include "machine/native/service_loop.hpp"
#include "machine/simulator/simulator_port.hpp"
#include "native/socket/app_events.hpp"
#include "native/watch/watch_folder.hpp"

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

// The simulator answers as fast as the real machine would.
constexpr double kSimulatorSpeedFactor = 1.0;

// With the simulator the remembered connection becomes the simulator's, so
// that the reconnection opens it at once; a configuration that cannot be
// saved ends the start.
Result<machine::PortProvider> choose_port_provider(machine::MachineConfigStore& config, bool simulated) {
    if (!simulated) return machine::serial_port_provider();
    const auto name = simulator::kSimulatorPortName;
    auto options = machine::open_options_from_config(config, name, json::Value());
    if (auto saved = machine::remember_connection(config, name, options); !saved)
        return std::unexpected(std::move(saved.error()).context("remembering the simulator's connection"));
    return machine::simulator_port_provider(kSimulatorSpeedFactor);
}

}  // namespace

Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor,
                                                   const MachineServiceSetup& setup, ShutdownReceiver shutdown) {
    auto config = machine::load_machine_config(setup.data_dir, setup.config);
    if (!config) return std::unexpected(std::move(config.error()));

    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);

    auto stores = history::open_native_stores(setup.data_dir);
    if (!stores) return std::unexpected(std::move(stores.error()));
    auto jobs = std::make_shared<job::JobStore>(stores->jobs.store);

    auto watch_folder = native::resolve_watch_folder(setup.watch_directory, setup.config, native::watch_folder_base());

    auto provider = choose_port_provider(**config, setup.simulated_machine);
    if (!provider) return std::unexpected(std::move(provider.error()));

    MachineServiceHandle handle;
    auto [inbox, inbox_rx] = machine::service_inbox();
    machine::ServicePublisher publisher;
    handle.service = publisher.handle(std::move(inbox));
    auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
    handle.state_summary_sender = std::move(summary_tx);
    handle.link = std::make_shared<ServiceLink>(ServiceLink{std::move(summary_rx)});

    handle.native = std::make_shared<NativeState>(NativeState{
        .service = handle.service,
        .config = *config,
        .programs = stores->programs,
        .jobs = jobs,
        .history = stores->history,
        .watch_folder = std::move(watch_folder),
        .clock = system_wall_clock(),
    });

    handle.tasks.push_back(spawn_task(executor, "machine service inbox", drain_inbox(std::move(inbox_rx), shutdown)));
    handle.socket_service = register_socket_namespace(
        executor, native::app_namespace(setup.pairing, handle.service.inbox), std::move(shutdown));
    handle.tasks.push_back(handle.socket_service->shutdown_task);
    handle.machine_events = std::move(events_tx);
    return handle;
}

}  // namespace tessaline
