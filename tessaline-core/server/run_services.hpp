#pragma once
// The builders of a run's services, one per mode of the machine side and one
// per service after it: each starts its tasks on the run's executor, bound to
// the run's shutdown signal, and hands back their handles in start order
// with whatever the later builders and the caller need of it. The run owns
// every handle given back and joins the tasks in the order it received them
// (server/run.hpp), so the order in which it calls these is the order of the
// stop as well. Their set-up records hold shared handles only; a builder
// keeps nothing once it has returned. Called on the run's coroutine.

#include "error.hpp"
#include "http/listener.hpp"
#include "native/socket_layer.hpp"
#include "options/driver_command.hpp"
#include "options/run_args.hpp"
#include "driver/supervisor.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "server/machine_service.hpp"
#include "state/app_state.hpp"
#include "time_text.hpp"
#include "tls/certificate.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

// The machine side of either mode, as the routes, the pushes and the caller
// see it.
struct MachineSide {
    std::vector<TaskHandle> tasks;  // in start order
    DriverLink link;
    std::shared_ptr<NativeState> native;            // none in driver mode
    std::shared_ptr<SocketService> socket_service;  // the apps' namespace; none in driver mode
    std::shared_ptr<ServiceLink> service_link;      // none in driver mode
    BroadcastSender<MachineEvent> machine_events;   // of the mode in use
};

struct DriverSideSetup {
    DriverCommand command;                // the driver program and its own words
    std::vector<std::string> driver_args;  // the run's arguments for it
    DriverTimings timings;
    std::shared_ptr<MachineEventBus> bus;  // also the driver channel
    std::shared_ptr<pairing::PairingService> pairing;  // whose registry the driver is given
};

// Driver mode: the supervisor of the driver process and the push of the
// pairing registry to it, both told a core key made for this run.
MachineSide start_driver_side(const boost::asio::any_io_executor& executor, DriverSideSetup setup,
                              ShutdownReceiver shutdown);

// Native mode: the machine service (server/machine_service.hpp); from then
// on the bus carries the service's machine events.
Result<MachineSide> start_native_side(const boost::asio::any_io_executor& executor, const MachineServiceSetup& setup,
                                      MachineEventBus& bus, ShutdownReceiver shutdown);

// The updater, from its settings file, with its own HTTPS client. Its task
// starts apart (start_updater_task), after the pushes of its outcomes.
std::shared_ptr<Updater> create_run_updater(const RunArgs& args, const std::filesystem::path& data, std::uint16_t port,
                                            const DriverLink& link);

struct PushSetup {
    std::string machine_name;  // the computer's name without trailing dots
    std::shared_ptr<pairing::PairingService> pairing;
    // The job events reach the apps through the machine service in native
    // mode, else through the driver on the bus.
    std::shared_ptr<NativeState> native;
    std::shared_ptr<MachineEventBus> bus;
    BroadcastSender<MachineEvent> machine_events;  // of the mode in use
    std::shared_ptr<Updater> updater;              // whose install outcomes are told
    WallClock clock;
};

// What reaches the paired phones through the relay, with one new outgoing
// HTTPS client: the job events, the install outcomes (whether or not the
// update task runs) and the new-device announcement.
struct PushSide {
    std::vector<TaskHandle> tasks;  // in start order
};
PushSide start_push_side(const boost::asio::any_io_executor& executor, PushSetup setup, ShutdownReceiver shutdown);

// The update task, unless an app that embeds the core updates it.
std::optional<TaskHandle> start_updater_task(const boost::asio::any_io_executor& executor, const RunArgs& args,
                                             std::shared_ptr<Updater> updater, ShutdownReceiver shutdown);

struct HttpSetup {
    http::BoundListener bound;  // bound before any state was made
    AppState state;             // copied into every handler
    std::shared_ptr<SocketService> socket_service;
};

// The accept loop on the bound listener, behind TLS when there is an
// identity; says where it listens once it accepts.
struct HttpSide {
    TaskHandle accept_loop;
};
Result<HttpSide> start_http_side(const boost::asio::any_io_executor& executor, HttpSetup setup,
                                 const std::optional<tls::TlsIdentity>& identity, ShutdownReceiver shutdown);

struct DiscoverySetup {
    bool enabled = true;  // off with --no-discovery
    std::shared_ptr<const ServerInfo> server;
    std::uint16_t port = 0;
    std::shared_ptr<HostNames> host_names;
    std::shared_ptr<pairing::PairingService> pairing;
    std::shared_ptr<Updater> updater;  // whose install state the record shows
};

// The mDNS advertisement, the run's last task.
struct DiscoverySide {
    std::optional<TaskHandle> task{};  // none without discovery
    // True while the record is published; false, with no sender, without
    // discovery.
    WatchReceiver<bool> advertising;
};
DiscoverySide start_discovery_side(const boost::asio::any_io_executor& executor, DiscoverySetup setup,
                                   ShutdownReceiver shutdown);

}  // namespace tessaline
