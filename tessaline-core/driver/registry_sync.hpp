#pragma once
// Driver mode keeps the pairing state in the server; the driver learns the
// paired devices and the pending request from the device registry, a JSON
// document the server PUTs to its "/internal/pairing" whenever a driver is up
// and has not taken the current state yet.

#include "error.hpp"
#include "pairing/service.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaline {

// The exchange up to the answer's head, and the wait before a retry.
inline constexpr std::chrono::milliseconds kRegistryDeadline{5000};
inline constexpr std::chrono::milliseconds kRegistryRetry{1000};

// One PUT of the registry to the driver on 127.0.0.1:{port} with the core key:
// success when the driver answered 2xx (its body unread); otherwise why not,
// as the text the sync logs ("driver answered 401 Unauthorized", "deadline
// has elapsed", or the client's own words).
using RegistryTransport =
    std::function<asio::awaitable<Result<>>(std::uint16_t port, std::string core_key, std::string body)>;

struct RegistrySync {
    std::shared_ptr<pairing::PairingService> pairing;
    WatchReceiver<std::uint64_t> revision;
    WatchReceiver<DriverStatus> driver_status;
    std::string core_key;  // never logged
    RegistryTransport transport;
};

// The registry: {"devices":[...],"pending":{...}|null}, every object's members
// in byte order. The devices' push and Live Activity registrations stay in the
// server. Built from copies; the pairing state is not changed.
json::Value driver_registry_json(pairing::PairingService& pairing);

// Pushes the registry while the driver is running or degraded and the pair
// (driver port, pairing revision) differs from the last one the driver took;
// retries every second until it is taken. Ends only on shutdown.
asio::awaitable<void> driver_registry_sync(RegistrySync sync, ShutdownReceiver shutdown);

}  // namespace tessaline
