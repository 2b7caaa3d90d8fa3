#include "server/run.hpp"

#include "http/driver_client.hpp"
#include "http/listener.hpp"
#include "pairing/service.hpp"
#include "platform/host_lookup.hpp"
#include "server/host_identity.hpp"
#include "server/machine_service.hpp"
#include "server/run_log.hpp"
#include "server/run_services.hpp"
#include "server/run_settings.hpp"
#include "server/run_until_ctrl_c.hpp"
#include "server/server_runtime.hpp"
#include "state/host_names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace tessaline {

const Logger& run_log() {
    static const Logger logger = log_target("tessaline_core::run");
    return logger;
}

namespace {

void append_tasks(std::vector<TaskHandle>& tasks, std::vector<TaskHandle> started) {
    for (auto& task : started) tasks.push_back(std::move(task));
}

// A start that fails once tasks run stops them before it returns: a driver
// already started would otherwise outlive the server.
asio::awaitable<std::unexpected<Error>> stop_started(const std::vector<TaskHandle>& tasks, ShutdownSignal& signal,
                                                     Error error) {
    signal.sender.send_replace(true);
    for (const auto& task : tasks) co_await task.join_for(kTaskStopLimit);
    co_return std::unexpected(std::move(error));
}

}  // namespace

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<RunningServer>> run_body(const RunArgs& args, DriverCommand driver, DriverTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    prepare_process();
    auto settings = read_run_settings(args);

    // The listener is bound before any state is made, so that a start that
    // cannot serve (the port held by another program) leaves no certificate,
    // state file or pairing window behind it. Connections wait in the
    // listener's queue until the accept loop starts.
    auto bound = http::bind_listener(executor, args.host, args.port);
    if (!bound) co_return std::unexpected(std::move(bound.error()));

    auto pairing_state = load_run_pairing_state(args, settings);
    if (!pairing_state) co_return std::unexpected(std::move(pairing_state.error()));
    if (auto writable = check_data_folder_writable(settings.data_dir); !writable)
        co_return std::unexpected(std::move(writable.error()));
    std::string computer_name = host_name();
    auto identity = prepare_run_tls(args, settings, computer_name);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    WallClock clock = system_wall_clock();
    auto pairing = start_run_pairing(args, std::move(*pairing_state), clock, executor);

    // From here on every task started is in `tasks`, in start order: the
    // order of the stop.
    auto signal = make_shutdown_signal();
    std::vector<TaskHandle> tasks;
    auto bus = new_machine_event_bus();
    // The proxy's driver client (the registry push makes its own).
    auto driver_client = http::new_driver_client();
    Result<MachineSide> machine;
    if (args.machine == MachineMode::Driver) {
        machine = start_driver_side(executor,
                                    DriverSideSetup{
                                        .command = std::move(driver),
                                        .driver_args = driver_arguments(args, settings.config_file),
                                        .timings = timings,
                                        .bus = bus,
                                        .pairing = pairing,
                                    },
                                    signal.receiver);
    } else {
        machine = start_native_side(executor,
                                    MachineServiceSetup{
                                        .data_dir = settings.data_dir,
                                        .config = settings.config,
                                        .pairing = pairing,
                                        .simulated_machine = args.simulated_machine,
                                        .watch_directory = args.watch_directory,
                                    },
                                    *bus, signal.receiver);
    }
    if (!machine) co_return std::unexpected(std::move(machine.error()));
    append_tasks(tasks, std::move(machine->tasks));

    auto info = make_server_info(args, settings, computer_name, *identity);
    auto updater = create_run_updater(args, settings.data_dir, bound->port, machine->link);
    auto push = start_push_side(executor,
                                PushSetup{
                                    .machine_name = info->host_name,
                                    .pairing = pairing,
                                    .native = machine->native,
                                    .bus = bus,
                                    .machine_events = machine->machine_events,
                                    .updater = updater,
                                    .clock = clock,
                                },
                                signal.receiver);
    append_tasks(tasks, std::move(push.tasks));
    if (auto task = start_updater_task(executor, args, updater, signal.receiver)) tasks.push_back(std::move(*task));

    AppState state{
        .http_client = driver_client,
        .native = machine->native,
        .started = std::chrono::steady_clock::now(),
        .pairing = pairing,
        .driver = machine->link,
        .server_info = info,
        .updater = updater,
        .host_names = std::make_shared<HostNames>(computer_name, args.host),
    };
    state.host_names->look_up_with(platform::resolve_host_name, platform::own_interface_addresses);
    auto http = start_http_side(
        executor, HttpSetup{.bound = *bound, .state = state, .socket_service = machine->socket_service}, *identity,
        signal.receiver);
    if (!http) co_return co_await stop_started(tasks, signal, std::move(http.error()));
    tasks.push_back(http->accept_loop);

    auto discovery = start_discovery_side(executor,
                                          DiscoverySetup{
                                              .enabled = !args.no_discovery,
                                              .server = info,
                                              .port = bound->port,
                                              .host_names = state.host_names,
                                              .pairing = pairing,
                                              .updater = updater,
                                          },
                                          signal.receiver);
    if (discovery.task) tasks.push_back(std::move(*discovery.task));

    co_return RunningServer{
        .host_name = info->host_name,
        .tasks = std::move(tasks),
        .tls_fingerprint = info->tls_fingerprint,
        .bound_address = bound->address,
        .bound_port = bound->port,
        .pairing = pairing,
        .driver = machine->link,
        .machine_events = bus,
        .updater = updater,
        .shutdown = std::move(signal.sender),
        .service_link = machine->service_link,
        .discovery_advertising = std::move(discovery.advertising),
    };
}

#pragma GCC diagnostic pop

asio::awaitable<void> shutdown_server(RunningServer server) {
    if (server.shutdown && server.shutdown.receiver_count() > 0) server.shutdown.send(true);
    // A pairing long poll waits on the pairing state, not on a task: its
    // connection ends only once its waiter is gone.
    if (server.pairing) server.pairing->cancel_waiters();
    for (const auto& task : server.tasks) co_await task.join_for(kTaskStopLimit);
}

Result<> run_until_ctrl_c(const RunArgs& args, DriverCommand driver) {
    return block_on_server_runtime([&](asio::io_context& io) -> asio::awaitable<Result<>> {
        // The listener is installed before the start, so that a Ctrl-C or
        // SIGTERM that comes while the server starts, or right after
        // "listening at", is not lost to the default action (which would
        // end the process without the shutdown steps): it stops the server
        // as soon as it has started.
        auto signals = std::make_unique<asio::signal_set>(io);
        boost::system::error_code ec;
        signals->add(SIGINT, ec);
        if (!ec) signals->add(SIGTERM, ec);
        auto running = co_await run_body(args, std::move(driver), DriverTimings{});
        if (!running) co_return std::unexpected(std::move(running.error()));
        // A listener that could not be installed is not waited on: the
        // server stops right after it started.
        if (!ec) co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        signals.reset();  // removed after the first signal: a second one ends the process at once
        run_log()->info("shutting down");
        co_await shutdown_server(std::move(*running));
        co_return Result<>{};
    }, PoolAtEnd::Join);
}

}  // namespace tessaline
