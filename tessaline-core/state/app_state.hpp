#pragma once
// The records of a running server: its description, the machine side as the
// HTTP handlers and the updater see it, the machine event bus, the push
// sender, the application state copied into every handler, and what the run
// hands back to its caller. Bundles of shared handles; copying a record
// copies the handles, never the state behind them.

#include "build_version.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/driver_channel.hpp"
#include "state/machine_event.hpp"

#include <boost/asio/ip/address.hpp>
#include <tessaline/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::pairing {
class PairingService;
}
namespace tessaline::http {
class HttpClient;
class DriverClient;
}

namespace tessaline {

struct ServerInfo {
    std::string host_name;
    std::string version{kVersion};
    std::string controller;
    std::optional<std::string> tls_fingerprint;
    std::int64_t tls_expires_at = 0;  // Unix ms; meaningful only with tls_fingerprint
    std::string platform;
    bool pairing_at_boot = false;
};

// The driver supervisor's published state; in native mode fixed at running.
struct DriverStatus {
    std::uint16_t code = 0;  // 0 starting, 1 running, 2 degraded, 3 restarting, 4 stopped
    std::uint16_t port = 0;
    friend bool operator==(const DriverStatus&, const DriverStatus&) = default;
};
std::string_view driver_status_name(std::uint16_t code);

// A request to restart the driver: its reply fires once the next driver
// process has started, and is dropped unfired when that start fails.
using DriverRestartRequest = OneshotSender<std::monostate>;

// What the machine service of native mode publishes about the machine
// (jobActive, machineIdle, lastManualActivityAt), as a JSON object.
using MachineStateSummary = json::Value;

struct NativeExtras {
    WatchReceiver<MachineStateSummary> state_summary;
    std::shared_ptr<WatchSender<DriverStatus>> fixed_status;  // keeps the "running" status alive
};

struct DriverLink {
    std::shared_ptr<const std::string> core_key;  // empty in native mode
    WatchReceiver<DriverStatus> driver_status;
    WatchReceiver<bool> job_active;
    QueueSender<DriverRestartRequest> restart;
    std::optional<NativeExtras> native;
};

DriverLink native_driver_link(WatchReceiver<MachineStateSummary> state_summary);

// The machine event bus; in driver mode also the driver channel: the link
// state, the current session and the session and request counters.
struct MachineEventBus {
    WatchSender<DriverLinkState> link_state;
    BroadcastSender<MachineEvent> machine_events;  // capacity 1024
    std::mutex session_mutex;
    std::optional<CurrentSession> current_session;  // none until a session connects
    std::atomic<std::uint64_t> session_counter{0};
    std::atomic<std::uint64_t> request_counter{0};  // request ids, never reset
};
using DriverChannel = MachineEventBus;
std::shared_ptr<MachineEventBus> new_machine_event_bus();

struct PushSender {
    std::shared_ptr<http::HttpClient> client;  // outgoing HTTPS
    std::shared_ptr<pairing::PairingService> pairing;
};

struct Updater;      // the self-updater's shared state
class HostNames;     // the names the server answers to (state/host_names.hpp)
struct NativeState;  // native mode's handles for the machine routes and the socket hub
struct ServiceLink;  // the machine service's inbox and published state

struct AppState {
    std::shared_ptr<http::DriverClient> http_client;  // plain HTTP/1.1, to the driver
    std::shared_ptr<NativeState> native;            // none in driver mode
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<pairing::PairingService> pairing;
    DriverLink driver;
    std::shared_ptr<const ServerInfo> server_info;
    std::shared_ptr<Updater> updater;
    // Without it, the routes that need no token answer requests sent to an
    // address only.
    std::shared_ptr<HostNames> host_names;
};

struct RunningServer {
    std::string host_name;
    std::vector<TaskHandle> tasks;  // in start order
    std::optional<std::string> tls_fingerprint;
    boost::asio::ip::address bound_address;
    std::uint16_t bound_port = 0;
    std::shared_ptr<pairing::PairingService> pairing;
    DriverLink driver;
    std::shared_ptr<MachineEventBus> machine_events;
    std::shared_ptr<Updater> updater;
    ShutdownSender shutdown;
    std::shared_ptr<ServiceLink> service_link;
    // True while the mDNS record is published; false (no sender) without
    // discovery.
    WatchReceiver<bool> discovery_advertising;
};

// The moment the first run of this process started, in Unix milliseconds;
// filled by its first reader.
std::int64_t started_at_ms();

}  // namespace tessaline
