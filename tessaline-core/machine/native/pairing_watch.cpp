/*
 * Wakes the machine service on each pairing change and holds the small decisions to be made on the
 * pairing state. The task's message carries no data, so its receiver has to look at the pairing
 * state for itself. The other functions keep nothing between calls: what was offered last lives
 * with the caller and is passed in by reference.
 */
#include "machine/native/pairing_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <random>
#include <set>

namespace tessaline::machine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool coin() {
    thread_local std::minstd_rand random{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 1)(random) == 1;
}

}  // namespace

asio::awaitable<void> pairing_watch_task(ShutdownReceiver shutdown, std::shared_ptr<pairing::PairingService> pairing,
                                         ServiceHandle service) {
    auto changes = pairing->subscribe_changes();
    pairing.reset();  // the watch does not keep the pairing state alive
    for (;;) {
        // Either branch may win when both are ready: the one looked at first
        // is chosen anew on every wait.
        bool pairing_changed;
        if (coin()) {
            auto woken = co_await (changes.changed() || shutdown.changed());
            // Index 0 is the change branch here and index 1 below, as the operands swap places. A
            // false from changed() counts as no change, so it ends the task just as a shutdown
            // does.
            pairing_changed = woken.index() == 0 && std::get<0>(woken);
        } else {
            auto woken = co_await (shutdown.changed() || changes.changed());
            pairing_changed = woken.index() == 1 && std::get<1>(woken);
        }
        if (!pairing_changed) co_return;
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
    // The views point into `paired`, which outlives the set.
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
        // Forgetting the id lets the same request be offered again later: waiting r1, r1, none, r1
        // on successive calls gives r1, nothing, nothing, r1.
        last_offered.reset();
        return std::nullopt;
    }
    if (last_offered == waiting->request_id) return std::nullopt;
    last_offered = waiting->request_id;
    return waiting;
}

}  // namespace tessaline::machine
