#include "driver/registry_sync.hpp"

#include "logging/logging.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tessaline/json/writer.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace tessaline {

namespace {

using namespace asio::experimental::awaitable_operators;

const Logger& sync_log() {
    static const Logger log = log_target("tessaline_core::driver::sync");
    return log;
}

bool driver_up(const DriverStatus& status) { return status.code == 1 || status.code == 2; }

json::Value device_json(pairing::PairedDevice device) {
    json::Object object = std::move(device.other);
    // The registrations name the devices' relays and keys: they never leave
    // the server.
    for (auto name : {"push", "push_token", "push_environment", "activity"}) {
        if (auto found = object.find(name); found != object.end()) object.erase(found);
    }
    object.insert_or_assign("device_id", std::move(device.device_id));
    object.insert_or_assign("device_name", std::move(device.device_name));
    object.insert_or_assign("issued_at", std::move(device.issued_at));
    object.insert_or_assign("fingerprint", std::move(device.fingerprint));
    return object;
}

json::Value pending_json(pairing::PendingRequest request) {
    json::Object object;
    object.emplace("request_id", std::move(request.request_id));
    object.emplace("client_uuid", std::move(request.client_uuid));
    object.emplace("created_at", std::move(request.created_at));
    object.emplace("expires_at", std::move(request.expires_at));
    object.emplace("device_name", std::move(request.device_name));
    object.emplace("fingerprint", std::move(request.fingerprint));
    object.emplace("status", pairing::pending_status_name(request.status));
    object.emplace("issued_token", request.issued_token ? json::Value(std::move(*request.issued_token)) : json::Value());
    return object;
}

// What woke a wait of the sync.
enum class Woke { Shutdown, Other };

// Waits for a change of `rx`; a channel whose sender is gone never changes
// again, so its branch then waits forever instead of waking at once.
template <typename T>
asio::awaitable<void> next_change(WatchReceiver<T>& rx) {
    if (!co_await rx.changed()) {
        auto [forever_tx, forever_rx] = watch_channel<bool>(false);
        (void)co_await forever_rx.changed();
    }
}

// The shutdown is a level looked at after the wait: a change that woke
// another branch in the same turn loses nothing (the loop reads the levels
// again), but the shutdown must not be lost with it.
asio::awaitable<Woke> wait_for_change(RegistrySync& sync, ShutdownReceiver& shutdown) {
    auto woke = co_await (wait_for_shutdown(shutdown) || next_change(sync.revision) || next_change(sync.driver_status));
    co_return woke.index() == 0 || shutdown_requested(shutdown) ? Woke::Shutdown : Woke::Other;
}

asio::awaitable<Woke> wait_for_retry(ShutdownReceiver& shutdown) {
    auto woke = co_await (wait_for_shutdown(shutdown) || sleep_for(kRegistryRetry));
    co_return woke.index() == 0 || shutdown_requested(shutdown) ? Woke::Shutdown : Woke::Other;
}

}  // namespace

json::Value driver_registry_json(pairing::PairingService& pairing) {
    json::Array devices;
    for (auto& device : pairing.paired_devices()) devices.push_back(device_json(std::move(device)));
    auto pending = pairing.pending_request();
    json::Object registry;
    registry.emplace("devices", std::move(devices));
    registry.emplace("pending", pending ? pending_json(std::move(*pending)) : json::Value());
    return registry;
}

asio::awaitable<void> driver_registry_sync(RegistrySync sync, ShutdownReceiver shutdown) {
    // (driver port, pairing revision) of the last push the driver took
    std::optional<std::pair<std::uint16_t, std::uint64_t>> last_pushed;
    for (;;) {
        auto revision = sync.revision.get_and_update();
        auto status = sync.driver_status.get_and_update();
        if (driver_up(status) && last_pushed != std::pair{status.port, revision}) {
            // The pairing accessors take the lock briefly; nothing is held
            // while the request is out.
            auto body = json::write_value(driver_registry_json(*sync.pairing));
            auto taken = co_await sync.transport(status.port, sync.core_key, std::move(body));
            if (taken) {
                last_pushed = std::pair{status.port, revision};
            } else {
                sync_log()->debug("driver did not take the device registry yet: {}", taken.error().message());
                if (co_await wait_for_retry(shutdown) == Woke::Shutdown) co_return;
                continue;
            }
        }
        if (co_await wait_for_change(sync, shutdown) == Woke::Shutdown) co_return;
    }
}

}  // namespace tessaline
