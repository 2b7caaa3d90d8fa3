#pragma once
// Delivering one notification to every paired device that wants it: the JSON
// text once, encrypted per device with its own key, posted to each device's
// relay at the same time; a relay's 401 or 410 forgets that registration.

#include "push/notification.hpp"
#include "push/relay_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::pairing {
class PairingService;
struct PairedDevice;
}  // namespace tessaline::pairing

namespace tessaline::push {

// What every push needs: the way to the relays and the paired devices.
struct PushHandles {
    RelayTransport transport;
    std::shared_ptr<pairing::PairingService> pairing;
};

// A copy of the paired devices, or none (logged as an error) when it cannot be
// taken: a push that meets it reaches nobody, and its task goes on.
std::optional<std::vector<pairing::PairedDevice>> copy_paired_devices(pairing::PairingService& pairing);

// (device id, relay status) for every device a request went to, in the
// devices' order whatever order the answers came in.
boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> push_send(
    const PushHandles& handles, const Notification& notification, const std::vector<std::string>& skip);
boost::asio::awaitable<void> push_send_all(const PushHandles& handles, const Notification& notification);

// Runs every request as a task of its own at once; the outputs in input order.
template <typename T>
boost::asio::awaitable<std::vector<T>> join_in_order(std::vector<boost::asio::awaitable<T>> requests) {
    if (requests.empty()) co_return std::vector<T>{};
    auto executor = co_await boost::asio::this_coro::executor;
    using Operation = decltype(boost::asio::co_spawn(executor, std::move(requests.front()), boost::asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(requests.size());
    for (auto& request : requests) operations.push_back(boost::asio::co_spawn(executor, std::move(request), boost::asio::deferred));
    auto [order, failures, outputs] =
        co_await boost::asio::experimental::make_parallel_group(std::move(operations))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    co_return std::move(outputs);
}

}  // namespace tessaline::push
