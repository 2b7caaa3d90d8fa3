/*
 * Builds the machine service from its stores, configuration and port provider, then starts the
 * tasks that run it. The parts are made first and wired into one setup; the service built from it
 * gives out a handle, and the link, the native state and the tasks beside the service work through
 * that handle. The configuration and the program and history stores go to both the service and the
 * native state.
 */
#include "server/machine_service.hpp"

#include "history/native_stores.hpp"
#include "history/run_progress.hpp"
#include "http/main_router.hpp"
#include "logging/logging.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/native/port_provider.hpp"
#include "machine/native/service_log.hpp"
#include "machine/simulator/simulator_port.hpp"
#include "native/routes/job_views.hpp"
#include "native/service/native_service.hpp"
#include "native/service/pairing_watch.hpp"
#include "native/service/reconnect.hpp"
#include "native/socket/app_events.hpp"
#include "native/socket/outbox_delivery.hpp"
#include "native/watch/watch_file.hpp"
#include "native/watch/watch_folder.hpp"
#include "server/host_identity.hpp"
#include "socketio/server.hpp"
#include "trim_trailing_dots.hpp"

namespace tessaline {

namespace {

// The simulator answers as fast as the real machine would.
constexpr double kSimulatorSpeedFactor = 1.0;

// With the simulator the remembered connection becomes the simulator's, so
// that the reconnection opens it at once; a configuration that cannot be
// saved ends the start.
Result<machine::PortProvider> choose_port_provider(machine::MachineConfigStore& config, bool simulated) {
    // A real machine leaves the stored configuration untouched here; only the simulator path
    // writes to it.
    if (!simulated) return machine::serial_port_provider();
    const auto name = simulator::kSimulatorPortName;
    auto options = machine::open_options_from_config(config, name, json::Value());
    if (auto saved = machine::remember_connection(config, name, options); !saved)
        return std::unexpected(std::move(saved.error()).context("remembering the simulator's connection"));
    return machine::simulator_port_provider(kSimulatorSpeedFactor);
}

}  // namespace

// Each step whose failure is returned comes before the first spawn_task, so an error return leaves
// no running task of this function behind. The caller relies on this: it passes such an error on
// without stopping anything.
Result<MachineServiceHandle> start_machine_service(const asio::any_io_executor& executor,
                                                   const MachineServiceSetup& setup, ShutdownReceiver shutdown) {
    auto config = machine::load_machine_config(setup.data_dir, setup.config);
    if (!config) return std::unexpected(std::move(config.error()));

    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);

    auto stores = history::open_native_stores(setup.data_dir);
    if (!stores) return std::unexpected(std::move(stores.error()));

    auto watch_folder = native::resolve_watch_folder(setup.watch_directory, setup.config, native::watch_folder_base());

    std::string machine_name = trim_trailing_dots(host_name());

    // Runs before the connection task is spawned: with the simulator it rewrites the remembered
    // connection which that task is given a reader for.
    auto provider = choose_port_provider(**config, setup.simulated_machine);
    if (!provider) return std::unexpected(std::move(provider.error()));

    // The two ends part here: the hub gets the sending end, the service's task the receiving one.
    auto [inbox, inbox_rx] = native::service_inbox();

    native::NativeServiceSetup service_setup;
    service_setup.hub = hub::HubSetup{
        .clock = system_wall_clock(),
        .config = *config,
        .programs = stores->programs,
        .history = stores->history,
        .job_store = stores->jobs.store,
        .machine_events = events_tx,
        .inbox = inbox,
        .protocol = http::protocol_info(),
        .host_name = std::move(machine_name),
        .read_watch_file =
            [watch_folder](std::string_view name) -> std::expected<std::unique_ptr<cnc::io::ByteReader>, std::string> {
            // The lambda has its own copy of the folder, so moving watch_folder into the native
            // state later does not empty it.
            auto file = native::read_watch_file(watch_folder, name);
            if (!file) return std::unexpected(std::string(native::watch_file_error_text(file.error())));
            return std::move(file->reader);
        },
    };
    service_setup.hub.run_progress =
        std::make_shared<history::RunProgressFile>(history::run_progress_path(stores->history->folder()), stores->history);
    // Only the job is moved out of stores->jobs; its store is still needed for the native state
    // below.
    service_setup.kept_job = std::move(stores->jobs.job);
    service_setup.pairing = setup.pairing;
    service_setup.provider = *provider;
    service_setup.sockets = native::app_socket_ops();
    auto service = std::make_unique<native::NativeService>(std::move(service_setup));

    MachineServiceHandle handle;
    // Taken while the service is still owned here: the first spawned task takes over the service
    // itself.
    handle.service = service->handle();
    handle.link = std::make_shared<ServiceLink>(ServiceLink{handle.service.state_summary, handle.service});
    handle.native = std::make_shared<NativeState>(NativeState{
        .service = handle.service,
        .config = *config,
        .programs = stores->programs,
        .jobs = std::make_shared<job::JobStore>(stores->jobs.store),
        .history = stores->history,
        .watch_folder = std::move(watch_folder),
        .clock = system_wall_clock(),
    });

    handle.tasks.push_back(spawn_task(executor, "native_service_task",
                                      native::run_native_service(std::move(service), std::move(inbox_rx), shutdown)));
    handle.tasks.push_back(spawn_task(executor, "pairing_watch_task",
                                      native::pairing_watch_task(shutdown, setup.pairing, handle.service)));
    // Captures the config pointer, not the connection, so the lookup happens when the reader is
    // called and not at this point.
    native::RememberedConnectionReader remembered = [config = *config] { return machine::remembered_connection(*config); };
    handle.tasks.push_back(spawn_task(
        executor, "machine_connection_task",
        native::machine_connection_task(handle.service, provider->list, std::move(remembered), shutdown)));

    // The last use of shutdown, so it is moved; the tasks above were given copies.
    handle.socket_service = register_socket_namespace(
        executor, native::app_namespace(setup.pairing, handle.service.inbox), std::move(shutdown));
    // Listed with the others so that the stop, which joins the tasks in start order, waits for the
    // sockets' shutdown too.
    handle.tasks.push_back(handle.socket_service->shutdown_task);

    machine::service_log()->info("driving the machine from the core");
    handle.machine_events = std::move(events_tx);
    return handle;
}

}  // namespace tessaline
