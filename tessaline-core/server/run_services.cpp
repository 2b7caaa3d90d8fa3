/*
 * Builds the long-running tasks of a run and joins them through channels and shared handles.
 * Either machine builder gives back the same MachineSide, so what follows can take its link, event
 * sender and native handle without knowing much of the mode. The updater has to exist before the
 * push and discovery builders are called, since both subscribe to it and dereference it unchecked.
 * Every spawned task is given the shutdown receiver, and its handle goes back to the caller in the
 * order of spawning. Only the native and HTTP builders report an error; the others give back a
 * plain value.
 */
#include "server/run_services.hpp"

#include "byte_text.hpp"
#include "discovery/discovery.hpp"
#include "driver/registry_sync.hpp"
#include "http/driver_client.hpp"
#include "http/driver_health.hpp"
#include "http/https_client.hpp"
#include "http/relay_transport.hpp"
#include "http/update_transport.hpp"
#include "platform/program_path.hpp"
#include "push/job_events.hpp"
#include "push/pairing_announcer.hpp"
#include "server/job_event_relays.hpp"
#include "server/registry_transport.hpp"
#include "server/run_log.hpp"
#include "server/server_router.hpp"
#include "test_hooks.hpp"
#include "tls/server_config.hpp"
#include "update/check.hpp"
#include "update/linux_platform.hpp"
#include "update/outcome_task.hpp"
#include "update/release_settings.hpp"
#include "update/updater.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace tessaline {

namespace {

// Gives 32 random bytes as 64 hexadecimal digits. RAND_bytes returns 1 only on success; on
// anything else the buffer must not be used, so the process ends here rather than run with a
// guessable key.
std::string random_hex_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fprintf(stderr, "the system's random source gave no bytes for the core key\n");
        std::abort();
    }
    return lower_hex(bytes, sizeof bytes);
}

}  // namespace

MachineSide start_driver_side(const boost::asio::any_io_executor& executor, DriverSideSetup setup,
                              ShutdownReceiver shutdown) {
    auto core_key = random_hex_key();
    // Each channel is split between the two sides: the supervisor takes the sending ends of the
    // status and job watches and the receiving end of the restart queue, while the link keeps the
    // opposite ends for the rest of the server. The queue is bounded at 4 requests.
    auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{0, 0});
    auto [job_tx, job_rx] = watch_channel<bool>(false);
    auto [restart_tx, restart_rx] = bounded_queue<DriverRestartRequest>(4);
    // A second receiver of the same status, for the registry sync. It has to be taken before
    // status_tx is moved into the supervisor below.
    auto sync_status = status_tx.subscribe();
    MachineSide side;
    side.machine_events = setup.bus->machine_events;
    DriverSupervisor supervisor{
        .probe = http::driver_health_probe(),
        .program = std::move(setup.command.program),
        .command_args = std::move(setup.command.args),
        .driver_args = std::move(setup.driver_args),
        .core_key = core_key,
        .timings = setup.timings,
        .status = std::move(status_tx),
        .job_active = std::move(job_tx),
        .restart = std::move(restart_rx),
        .channel = setup.bus,
    };
    side.tasks.push_back(spawn_task(executor, "driver_supervisor_task",
                                    driver_supervisor_task(std::move(supervisor), shutdown)));
    // Gets the pairing service and a subscription to its changes next to the driver's status, so
    // the task can follow both. setup.pairing must not be null, as it is dereferenced here.
    side.tasks.push_back(spawn_task(executor, "driver_registry_sync",
                                    driver_registry_sync(
                                        RegistrySync{
                                            .pairing = setup.pairing,
                                            .revision = setup.pairing->subscribe_changes(),
                                            .driver_status = std::move(sync_status),
                                            .core_key = core_key,
                                            .transport = driver_registry_transport(http::new_driver_client()),
                                        },
                                        shutdown)));
    side.link.core_key = std::make_shared<const std::string>(std::move(core_key));
    side.link.driver_status = std::move(status_rx);
    side.link.job_active = std::move(job_rx);
    side.link.restart = std::move(restart_tx);
    return side;
}

Result<MachineSide> start_native_side(const boost::asio::any_io_executor& executor, const MachineServiceSetup& setup,
                                      MachineEventBus& bus, ShutdownReceiver shutdown) {
    // A failure returns before the bus is touched, so the caller's bus keeps the event sender it
    // had.
    auto service = start_machine_service(executor, setup, std::move(shutdown));
    if (!service) return std::unexpected(std::move(service.error()));
    // The hub publishes the machine events in native mode.
    bus.machine_events = service->machine_events;
    // Only the task handles are moved out of the service; the link, the native state and the event
    // sender are copied, and the bus now holds the same sender as this record.
    return MachineSide{
        .tasks = std::move(service->tasks),
        .link = native_driver_link(service->link->state_summary),
        .native = service->native,
        .socket_service = service->socket_service,
        .service_link = service->link,
        .machine_events = service->machine_events,
    };
}

std::shared_ptr<Updater> create_run_updater(const RunArgs& args, const std::filesystem::path& data, std::uint16_t port,
                                            const DriverLink& link) {
    update::UpdaterConfig config;
    config.update_url = args.update_url ? *args.update_url : std::string(update::builtin_update_url());
    auto trusted = update::trusted_keys();
    // Both key warnings come before the keys are moved into the configuration, and each names the
    // key it concerns, so the log shows which test key was taken or refused.
    if (trusted.test_key) run_log()->warn("trusting the test update key {} (a test build)", *trusted.test_key);
    if (trusted.refused_test_key) {
        run_log()->warn("TESSALINE_TEST_UPDATE_KEY {} is not 64 hexadecimal digits; ignored", *trusted.refused_test_key);
    }
    config.trusted_keys = std::move(trusted.keys);
    config.data_dir = data;
    auto program = platform::current_exe();
    // When the program's path cannot be found, program_path keeps its default, and the mode
    // detection below is handed the failed result itself to decide on.
    if (program) config.program_path = *program;
    config.install_mode = update::detect_update_mode(args.app_marker, args.driver.has_value(), program);
    config.port = port;
    config.platform = update::build_release_platform();
    // One override sets both limits, the one for the whole fetch and the one for progress within
    // it; without it the configuration's defaults stay.
    if (auto limit = test_fetch_time_limit()) {
        config.fetch_limits.whole = *limit;
        config.fetch_limits.progress_within = *limit;
    }
    return update::create_updater(std::move(config), update::system_updater_clock(), link,
                                  std::make_shared<update::LinuxUpdatePlatform>(),
                                  http::update_transport(http::new_https_client()));
}

PushSide start_push_side(const boost::asio::any_io_executor& executor, PushSetup setup, ShutdownReceiver shutdown) {
    // The HTTPS client is made once here, and the relay transport is built on it. The handles are
    // then copied into each of the three tasks, which therefore share that transport and the
    // pairing service.
    auto push = std::make_shared<PushSender>(PushSender{.client = http::new_https_client(), .pairing = setup.pairing});
    push::PushHandles push_handles{.transport = http::relay_transport(push->client), .pairing = setup.pairing};

    // The job events' way to the apps, and the machine events of the mode in use.
    QueueSender<json::Value> app_job_events;
    // The presence of the native state picks the relay: with it, job events go through its
    // service, without it through the bus. Either way the job events task sees the same kind of
    // queue.
    if (setup.native) {
        app_job_events = spawn_service_job_event_relay(executor, setup.native->service);
    } else {
        app_job_events = spawn_job_event_relay(executor, setup.bus);
    }
    auto machine_event_subscription = setup.machine_events.subscribe();

    PushSide side;
    side.tasks.push_back(spawn_task(executor, "job_events_task",
                                    push::job_events_task(push::JobEventsSetup{
                                        .machine_name = setup.machine_name,
                                        .events = std::move(machine_event_subscription),
                                        .app_events = std::move(app_job_events),
                                        .push = push_handles,
                                        .clock = std::move(setup.clock),
                                        .shutdown = shutdown,
                                    })));
    // Subscribes to the outcomes while the task is being made. This is why the caller starts the
    // update task afterwards: an outcome told before the subscription could be missed.
    side.tasks.push_back(spawn_task(executor, "update_outcome_task",
                                    update::update_outcome_task(update::subscribe_outcomes(*setup.updater),
                                                                push_handles, setup.machine_name, shutdown)));
    side.tasks.push_back(spawn_task(executor, "pairing_announce_task",
                                    push::pairing_announce_task(setup.machine_name, setup.pairing->subscribe_events(),
                                                                push_handles, shutdown)));
    return side;
}

std::optional<TaskHandle> start_updater_task(const boost::asio::any_io_executor& executor, const RunArgs& args,
                                             std::shared_ptr<Updater> updater, ShutdownReceiver shutdown) {
    // With an app marker no task is started, but the updater object itself still exists, so the
    // push and discovery tasks can subscribe to it all the same.
    if (args.app_marker) return std::nullopt;
    return spawn_task(executor, "updater_task", update::updater_task(std::move(updater), std::move(shutdown)));
}

Result<HttpSide> start_http_side(const boost::asio::any_io_executor& executor, HttpSetup setup,
                                 const std::optional<tls::TlsIdentity>& identity, ShutdownReceiver shutdown) {
    std::shared_ptr<tls::TlsServerConfig> tls_config;
    // The TLS configuration is built before anything is spawned, so a failure here returns with no
    // task left running. Without an identity the pointer stays null, and the accept loop is given
    // that null to serve plain HTTP.
    if (identity) {
        auto built = tls::tls_server_config(*identity);
        if (!built) return std::unexpected(std::move(built.error()));
        tls_config = std::move(*built);
    }
    auto router = std::make_shared<const http::Router>(http::build_router(setup.state, std::move(setup.socket_service)));
    HttpSide side{
        .accept_loop = spawn_task(executor, "http_accept_loop",
                                  http::http_accept_loop(setup.bound.listener, router, std::move(shutdown), tls_config)),
    };
    run_log()->info("listening at {}://{}", identity ? "https" : "http", setup.bound.to_string());
    return side;
}

DiscoverySide start_discovery_side(const boost::asio::any_io_executor& executor, DiscoverySetup setup,
                                   ShutdownReceiver shutdown) {
    // With discovery off, the early return destroys the sender made here, so the receiver given
    // back stays at its initial false for good. With it on, the sender moves into the task, which
    // alone can change the value.
    auto [advertising, advertising_seen] = watch_channel<bool>(false);
    DiscoverySide side{.advertising = std::move(advertising_seen)};
    if (!setup.enabled) return side;
    // The server description is copied into the advertised record, while the host names stay a
    // shared handle. The server id and the port are fixed at this point for the whole task.
    discovery::DiscoveryInfo advertised{
        .server = *setup.server,
        .server_id = setup.pairing->server_id(),
        .port = setup.port,
        .host_names = setup.host_names,
    };
    side.task = spawn_task(executor, "discovery",
                           discovery::discovery_task(std::move(advertised), setup.pairing,
                                                     update::subscribe_update_state(*setup.updater),
                                                     std::move(shutdown), discovery::ResponderFactory(),
                                                     std::move(advertising)));
    return side;
}

}  // namespace tessaline
