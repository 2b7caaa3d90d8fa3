/*
 * Turns each pairing event into a notification and sends it to the paired devices outside the skip
 * list. The task waits on the event channel and the shutdown together, and handles an event to its
 * end before it takes the next. While a send is running, further events gather in the broadcast
 * channel, and the shutdown is noticed only once that send is done.
 */
#include "push/pairing_announcer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessaline::push {

using namespace boost::asio::experimental::awaitable_operators;

Notification new_device_notification(std::string_view device_name, std::string_view machine_name) {
    Notification n;
    n.title = machine_name.empty() ? std::string("New device paired")
                                   : "New device paired with " + std::string(machine_name);
    n.extras.emplace_back("deviceName", json::Value(std::string(device_name)));
    // An empty machine name leaves out both this extra and the "with" part of the title.
    if (!machine_name.empty()) n.extras.emplace_back("machine", json::Value(std::string(machine_name)));
    n.body = "\u201C" + std::string(device_name) +
             "\u201D can now control the machine. Not yours? Remove it in Settings \u203A Server \u203A Paired Devices.";
    n.event = "paired";
    return n;
}

boost::asio::awaitable<void> pairing_announce_task(std::string machine_name,
                                                   BroadcastReceiver<pairing::PairingEvent> events,
                                                   PushHandles push, ShutdownReceiver shutdown) {
    for (;;) {
        auto woken = co_await (wait_for_shutdown(shutdown) || events.recv());
        // Index 0 is the shutdown branch, the left operand of the ||.
        if (woken.index() == 0) co_return;
        auto& received = std::get<1>(woken);
        if (!received) {
            // A closed channel answers at once on every call, so going on here would spin.
            if (received.error().kind == RecvErrorKind::Closed) co_return;
            continue;  // fell behind: the lost pairings are not announced
        }
        std::vector<std::string> skip{received->device_id};
        // approved_by may be unset; then only the new device is skipped.
        if (received->approved_by) skip.push_back(*received->approved_by);
        co_await push_send(push, new_device_notification(received->device_name, machine_name), skip);
    }
}

}  // namespace tessaline::push
