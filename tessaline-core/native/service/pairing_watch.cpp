/*
 * Turns changes of the pairing state into PairingChanged messages and works out what such a change
 * means for the connected apps. The task only signals; the service then reads the current state
 * and passes it to the helpers, which find revoked sockets and a request not offered yet.
 */
#include "native/service/pairing_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>

namespace tessaline::native {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> pairing_watch_task(ShutdownReceiver shutdown, std::shared_ptr<pairing::PairingService> pairing,
                                         ServiceHandle service) {
    // Must come before the reset below, which gives up this task's pointer.
    auto changes = pairing->subscribe_changes();
    pairing.reset();  // the watch does not keep the pairing state alive
    for (;;) {
        // The shutdown is a level looked at after the wait: a pairing change
        // that wins the race drops the shutdown branch with what it saw.
        auto woken = co_await (changes.changed() || wait_for_shutdown(shutdown));
        // The index is tested first, since std::get<0> throws when the shutdown branch won. A
        // false from changed() also ends the watch.
        if (woken.index() == 1 || shutdown_requested(shutdown) || !std::get<0>(woken)) co_return;
        service.send(message::PairingChanged{});
    }
}

std::optional<pairing::PendingRequest> waiting_request(std::optional<pairing::PendingRequest> pending) {
    if (pending && pending->status == pairing::PendingStatus::Waiting) return pending;
    return std::nullopt;
}

std::vector<std::string> revoked_sockets(const std::map<std::string, std::string, std::less<>>& socket_devices,
                                         const std::vector<pairing::PairedDevice>& paired) {
    std::vector<std::string> revoked;
    if (socket_devices.empty()) return revoked;
    // The views point into paired, which outlives the set.
    std::set<std::string_view> ids;
    for (const auto& device : paired) ids.insert(device.device_id);
    for (const auto& [socket_id, device_id] : socket_devices) {
        if (!ids.contains(device_id)) revoked.push_back(socket_id);
    }
    return revoked;
}

std::optional<pairing::PendingRequest> request_to_offer(std::optional<std::string>& last_offered,
                                                        std::optional<pairing::PendingRequest> pending) {
    auto waiting = waiting_request(std::move(pending));
    if (!waiting) {
        // Forgetting the id lets the same request be offered again if it returns to waiting.
        last_offered.reset();
        return std::nullopt;
    }
    if (last_offered == waiting->request_id) return std::nullopt;
    last_offered = waiting->request_id;
    return waiting;
}

}  // namespace tessaline::native
