#include "server/run.hpp"

#include "byte_text.hpp"
#include "config_file.hpp"
#include "discovery/discovery.hpp"
#include "http/driver_health.hpp"
#include "http/driver_client.hpp"
#include "http/https_client.hpp"
#include "http/listener.hpp"
#include "server/server_router.hpp"
#include "logging/logging.hpp"
#include "pairing/service.hpp"
#include "runtime/cpus.hpp"
#include "options/paths.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/platform_name.hpp"
#include "server/run_until_ctrl_c.hpp"
#include "server/host_identity.hpp"
#include "server/job_event_relays.hpp"
#include "server/machine_service.hpp"
#include "server/registry_transport.hpp"
#include "state/host_names.hpp"
#include "http/relay_transport.hpp"
#include "http/update_transport.hpp"
#include "push/job_events.hpp"
#include "push/pairing_announcer.hpp"
#include "server/server_runtime.hpp"
#include "time_text.hpp"
#include "tls/certificate.hpp"
#include "tls/server_config.hpp"
#include "trim_trailing_dots.hpp"
#include "update/check.hpp"
#include "update/linux_platform.hpp"
#include "update/outcome_task.hpp"
#include "update/release_settings.hpp"
#include "update/updater.hpp"
#include "platform/program_path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <csignal>
#include <thread>

namespace tessaline {

namespace {

const Logger& run_log() {
    static const Logger logger = log_target("tessaline_core::run");
    return logger;
}

std::string random_hex_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fprintf(stderr, "the system's random source gave no bytes for the core key\n");
        std::abort();
    }
    return lower_hex(bytes, sizeof bytes);
}

std::shared_ptr<Updater> create_run_updater(const RunArgs& args, const std::filesystem::path& data, std::uint16_t port,
                                            const DriverLink& link) {
    update::UpdaterConfig config;
    config.update_url = args.update_url ? *args.update_url : std::string(update::builtin_update_url());
    auto trusted = update::trusted_keys();
    if (trusted.test_key) run_log()->warn("trusting the test update key {} (a test build)", *trusted.test_key);
    if (trusted.refused_test_key) {
        run_log()->warn("TESSALINE_TEST_UPDATE_KEY {} is not 64 hexadecimal digits; ignored", *trusted.refused_test_key);
    }
    config.trusted_keys = std::move(trusted.keys);
    config.data_dir = data;
    auto program = platform::current_exe();
    if (program) config.program_path = *program;
    config.install_mode = update::detect_update_mode(args.app_marker, args.driver.has_value(), program);
    config.port = port;
    config.platform = update::build_release_platform();
    return update::create_updater(std::move(config), update::system_updater_clock(), link,
                                  std::make_shared<update::LinuxUpdatePlatform>(),
                                  http::update_transport(http::new_https_client()));
}

// A start that fails once tasks run stops them before it returns: a driver
// already started would otherwise outlive the server.
asio::awaitable<std::unexpected<Error>> stop_started(RunningServer& running, ShutdownSignal& signal, Error error) {
    signal.sender.send_replace(true);
    for (const auto& task : running.tasks) co_await task.join_for(kTaskStopLimit);
    co_return std::unexpected(std::move(error));
}

}  // namespace

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<RunningServer>> run_body(const RunArgs& args, DriverCommand driver, DriverTimings timings) {
    const auto& log = run_log();
    auto executor = co_await asio::this_coro::executor;

    // 1. the process-wide start time, first thing
    started_at_ms();
    // Every connection holds a descriptor: as many as the system allows.
    if (auto limit = platform::raise_descriptor_limit(); !limit)
        log->warn("cannot raise the open-file limit: {}", limit.error().message());
    else
        log->debug("open-file limit {}", *limit);

    // 2. configuration and data folder
    auto config_file = config_path(args);
    ConfigFileRead config_read = inspect_config_file(config_file);
    std::optional<json::Value> config = std::move(config_read.config);
    auto data = data_dir(args);
    if (config_read.found) {
        log->info("configuration {}", config_file.string());
    } else {
        log->info("configuration {} (there is none: the defaults apply)", config_file.string());
    }
    // The file is there but says nothing: its settings (HTTPS off, say)
    // would otherwise go unheeded without a word.
    if (config_read.unusable)
        log->warn("cannot read the configuration {}: {}; the defaults apply", config_file.string(),
                  *config_read.unusable);
    std::optional<std::string> controller = args.controller ? args.controller : config_controller(config);
    if (args.machine == MachineMode::Native && controller && !controller->empty() &&
        !is_grbl_family_controller(*controller)) {
        const std::string named = args.controller ? fmt::format("--controller {}", *controller)
                                                  : fmt::format("the controller {} of {}", *controller,
                                                                config_file.string());
        log->warn("{} is not driven: the core drives only the Grbl family (Grbl, grblHAL and FluidNC) and speaks "
                  "Grbl to the machine",
                  named);
    }

    // The listener is bound before any state is made, so that a start that
    // cannot serve (the port held by another program) leaves no certificate,
    // state file or pairing window behind it. Connections wait in the
    // listener's queue until the accept loop starts.
    auto bound = http::bind_listener(executor, args.host, args.port);
    if (!bound) co_return std::unexpected(std::move(bound.error()));

    // 3. pairing state
    auto state_path = data / "tessaline-core.json";
    auto core = pairing::load_core_state(state_path, config);
    if (!core) co_return std::unexpected(std::move(core.error()).context(fmt::format("reading {}", state_path.string())));

    // 4. --reset-pairing
    if (args.reset_pairing) {
        log->warn("--reset-pairing: forgetting every paired device");
        core->paired_devices.clear();
        core->pending_pairing_request.reset();
        if (auto saved = pairing::save_pairing_state(state_path, *core); !saved)
            co_return std::unexpected(std::move(saved.error()));
    }

    // 5. TLS decision: --no-tls, --tls, the configuration, else on
    bool tls_on = true;
    if (args.no_tls)
        tls_on = false;
    else if (args.tls)
        tls_on = true;
    else if (auto enabled = config_tls_enabled(config))
        tls_on = *enabled;

    // 6. TLS identity
    std::string computer_name = host_name();
    std::optional<tls::TlsIdentity> identity;
    if (tls_on) {
        auto paths = tls::tls_file_paths(data);
        if (args.regenerate_tls_cert) {
            log->warn("--regenerate-tls-cert: paired devices must pair again");
            if (auto removed = tls::remove_certificate_files(paths); !removed)
                co_return std::unexpected(std::move(removed.error()));
        }
        auto loaded = tls::load_or_generate_certificate(paths, computer_name, local_addresses());
        if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("TLS certificate"));
        identity = std::move(*loaded);
        log->info("TLS enabled ({} certificate), fingerprint sha256:{}", identity->generated ? "new" : "existing",
                  identity->fingerprint);
        auto now = wall_clock_ms();
        std::int64_t now_s = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
        std::int64_t days_left = (identity->not_after - now_s) / 86400;
        if (days_left < 30)
            log->warn("TLS certificate expires in {} days: restart with --regenerate-tls-cert, then pair devices again",
                      days_left);
    } else {
        log->warn("TLS disabled: pairing tokens and G-code travel in clear text on the network");
    }

    // 7. pairing service
    WallClock clock = system_wall_clock();
    auto pairing = pairing::start_pairing(std::move(*core), state_path, clock, executor);

    // 8. --pairing-at-boot, once a device is paired
    if (args.pairing_at_boot)
        pairing->change([](pairing::PairingState& s, std::int64_t now) { pairing::open_pairing_window_at_boot(s, now); });

    // 9. shutdown signal and the task list
    auto signal = make_shutdown_signal();
    RunningServer running;
    running.pairing = pairing;

    // 10. machine event bus
    auto bus = new_machine_event_bus();

    // 11. machine side; the proxy's driver client (the registry push makes
    // its own)
    auto driver_client = http::new_driver_client();
    DriverLink link;
    std::shared_ptr<SocketService> socket_service;
    std::shared_ptr<NativeState> native;
    BroadcastSender<MachineEvent> machine_events = bus->machine_events;
    if (args.machine == MachineMode::Driver) {
        auto core_key = random_hex_key();
        auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{0, 0});
        auto [job_tx, job_rx] = watch_channel<bool>(false);
        auto [restart_tx, restart_rx] = bounded_queue<DriverRestartRequest>(4);
        auto sync_status = status_tx.subscribe();
        DriverSupervisor supervisor{http::driver_health_probe(),
                                    driver.program,
                                    driver.args,
                                    driver_arguments(args, config_file),
                                    core_key,
                                    timings,
                                    {},
                                    std::move(status_tx),
                                    std::move(job_tx),
                                    std::move(restart_rx),
                                    bus,
                                    {}};
        running.tasks.push_back(spawn_task(executor, "driver_supervisor_task",
                                           driver_supervisor_task(std::move(supervisor), signal.receiver)));
        running.tasks.push_back(spawn_task(
            executor, "driver_registry_sync",
            driver_registry_sync(RegistrySync{pairing, pairing->subscribe_changes(), std::move(sync_status), core_key,
                                              driver_registry_transport(http::new_driver_client())},
                                 signal.receiver)));
        link.core_key = std::make_shared<const std::string>(std::move(core_key));
        link.driver_status = std::move(status_rx);
        link.job_active = std::move(job_rx);
        link.restart = std::move(restart_tx);
    } else {
        MachineServiceSetup setup{data, config, pairing, args.simulated_machine, args.watch_directory};
        auto service = start_machine_service(executor, setup, signal.receiver);
        if (!service) co_return std::unexpected(std::move(service.error()));
        for (auto& task : service->tasks) running.tasks.push_back(std::move(task));
        // The hub publishes the machine events in native mode.
        bus->machine_events = service->machine_events;
        link = native_driver_link(service->link->state_summary);
        socket_service = service->socket_service;
        native = service->native;
        running.service_link = service->link;
        machine_events = service->machine_events;
    }

    // 12. server information
    auto info = std::make_shared<ServerInfo>();
    if (controller) info->controller = *controller;
    info->host_name = trim_trailing_dots(computer_name);
    if (identity) {
        info->tls_fingerprint = identity->fingerprint;
        info->tls_expires_at = identity->not_after * 1000;
    }
    info->platform = std::string(platform::platform_name());
    info->pairing_at_boot = args.pairing_at_boot;

    // 13. the listener, bound at step 2
    // 14. the updater, from its settings file, with its own HTTPS client
    auto updater = create_run_updater(args, data, bound->port, link);

    // 15. push sender with a new outgoing HTTPS client
    auto push = std::make_shared<PushSender>(PushSender{http::new_https_client(), pairing});
    push::PushHandles push_handles{http::relay_transport(push->client), pairing};

    // 16. the job events' way to the apps, and the machine events of the mode in use
    QueueSender<json::Value> app_job_events;
    if (native) {
        app_job_events = spawn_service_job_event_relay(executor, native->service);
    } else {
        app_job_events = spawn_job_event_relay(executor, bus);
    }
    auto machine_event_subscription = machine_events.subscribe();

    // 17. job events
    running.tasks.push_back(spawn_task(
        executor, "job_events_task",
        push::job_events_task(push::JobEventsSetup{trim_trailing_dots(computer_name),
                                                   std::move(machine_event_subscription), std::move(app_job_events),
                                                   push_handles, clock, signal.receiver})));

    // 18. install outcomes to the paired phones, whether or not the update task runs
    running.tasks.push_back(spawn_task(executor, "update_outcome_task",
                                       update::update_outcome_task(update::subscribe_outcomes(*updater), push_handles,
                                                                   info->host_name, signal.receiver)));

    // 19. the new-device announcement
    running.tasks.push_back(spawn_task(executor, "pairing_announce_task",
                                       push::pairing_announce_task(trim_trailing_dots(computer_name),
                                                                   pairing->subscribe_events(), push_handles,
                                                                   signal.receiver)));

    // 20. the update task, unless an app that embeds the core updates it
    if (!args.app_marker) {
        running.tasks.push_back(
            spawn_task(executor, "updater_task", update::updater_task(updater, signal.receiver)));
    }

    // 21. application state
    AppState state;
    state.http_client = driver_client;
    state.native = native;
    state.started = std::chrono::steady_clock::now();
    state.pairing = pairing;
    state.driver = link;
    state.server_info = info;
    state.updater = updater;
    state.host_names = std::make_shared<HostNames>(computer_name, args.host);

    // 22. server TLS configuration
    std::shared_ptr<tls::TlsServerConfig> tls_config;
    if (identity) {
        auto built = tls::tls_server_config(*identity);
        if (!built) co_return co_await stop_started(running, signal, std::move(built.error()));
        tls_config = std::move(*built);
    }

    // 23. router
    auto router = std::make_shared<const http::Router>(http::build_router(state, socket_service));

    // 24. accept loop
    running.tasks.push_back(spawn_task(executor, "http_accept_loop",
                                       http::http_accept_loop(bound->listener, router, signal.receiver, tls_config)));

    // 25.
    log->info("listening at {}://{}", tls_on ? "https" : "http", bound->to_string());

    // 26. the mDNS advertisement, last
    auto [advertising, advertising_seen] = watch_channel<bool>(false);
    running.discovery_advertising = std::move(advertising_seen);
    if (!args.no_discovery) {
        discovery::DiscoveryInfo advertised{*info, pairing->server_id(), bound->port, state.host_names};
        running.tasks.push_back(spawn_task(
            executor, "discovery",
            discovery::discovery_task(std::move(advertised), pairing, update::subscribe_update_state(*updater),
                                      signal.receiver, {}, std::move(advertising))));
    }

    // 27.
    running.host_name = info->host_name;
    running.tls_fingerprint = info->tls_fingerprint;
    running.bound_address = bound->address;
    running.bound_port = bound->port;
    running.driver = link;
    running.machine_events = bus;
    running.updater = updater;
    running.shutdown = std::move(signal.sender);
    co_return running;
}

#pragma GCC diagnostic pop

asio::awaitable<void> shutdown_server(RunningServer server) {
    if (server.shutdown && server.shutdown.receiver_count() > 0) server.shutdown.send(true);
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
