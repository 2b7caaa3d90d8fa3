/*
 * Repeats one check on a timer until shutdown. Each check narrows down from the remembered
 * connection to a port that is not open and is either a network name or in the current port list,
 * then posts an OpenPort and suspends until its acknowledgement is used or dropped. Because the
 * loop awaits the check, at most one such request from it is outstanding.
 */
#include "native/service/reconnect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tessaline::native {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Reads the value the service last published, so an open still under way does not count yet.
bool is_open_port(const ServiceHandle& service, const std::string& port) {
    auto open = service.open_port.get();
    return open && *open == port;
}

}  // namespace

json::Value reconnect_options(const machine::PortOpenOptions& options) {
    json::Object object;
    object["controllerType"] = options.controller_type;
    object["baudrate"] = options.baudrate;
    object["rtscts"] = options.rtscts;
    if (options.pin) object["pin"] = *options.pin;
    return object;
}

asio::awaitable<bool> reconnect_check(const ServiceHandle& service, const machine::PortLister& list,
                                      const RememberedConnectionReader& remembered) {
    auto connection = remembered();
    if (!connection) co_return false;
    if (is_open_port(service, connection->port)) co_return false;
    // A network name skips the listing and is tried without knowing whether the machine is there.
    if (!machine::is_network_name(connection->port)) {
        std::optional<machine::PortList> listed;
        try {
            listed = co_await spawn_blocking([&list] { return list(); });
        } catch (...) {
            // A listing that throws ends this look like one that returns an error: nothing is
            // posted and the next tick tries again.
            co_return false;
        }
        if (!*listed) co_return false;
        const auto& entries = **listed;
        bool present = std::ranges::any_of(
            entries, [&](const machine::PortEntry& entry) { return entry.name == connection->port; });
        // The open port is read a second time because the listing suspended this coroutine, and
        // the service may have opened the port meanwhile.
        if (!present || is_open_port(service, connection->port)) co_return false;
    }

    auto [done, answered] = oneshot<std::monostate>();
    // Completes once however often the service calls it; dropping it uncalled completes it too.
    Acknowledgement ack = [done = std::move(done)](json::Array) mutable { done.send(std::monostate{}); };
    service.send(message::OpenPort{connection->port, std::nullopt, reconnect_options(connection->options),
                                   std::move(ack), {}});
    // Only the fact of an answer counts; its contents were discarded in the acknowledgement, so a
    // refused open also ends in true.
    co_await answered.recv();
    co_return true;
}

asio::awaitable<void> machine_connection_task(ServiceHandle service, std::shared_ptr<const machine::PortLister> list,
                                              RememberedConnectionReader remembered, ShutdownReceiver shutdown,
                                              std::chrono::milliseconds period) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The first expiry is already due, so the first check runs at once. If a check begun at 10
        // s with a 5 s period lasts until 17 s, the expiry at 15 s has passed, the next check
        // starts at 17 s and the one after is due at 22 s.
        timer.expires_at(next);
        // The shutdown is a level looked at after each wait: a tick that wins
        // the race drops the shutdown branch with whatever it saw.
        auto woken = co_await (wait_for_shutdown(shutdown) || timer.async_wait(asio::use_awaitable));
        if (woken.index() == 0 || shutdown_requested(shutdown)) co_return;
        // A late tick spaces the next one from itself: missed ticks are not made up.
        next = std::max(next, std::chrono::steady_clock::now()) + period;
        // Racing the check against the shutdown keeps an unanswered request or a slow listing from
        // holding this task back.
        auto checked = co_await (reconnect_check(service, *list, remembered) || wait_for_shutdown(shutdown));
        if (checked.index() == 1 || shutdown_requested(shutdown)) co_return;
    }
}

}  // namespace tessaline::native
