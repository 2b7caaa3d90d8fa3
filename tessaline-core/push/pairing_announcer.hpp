#pragma once
// Telling the other paired devices that a new one paired, so that a pairing
// nobody meant is noticed and the device removed.

#include "pairing/service.hpp"
#include "push/notification.hpp"
#include "push/push_send.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tessaline::push {

Notification new_device_notification(std::string_view device_name, std::string_view machine_name);

// One event at a time: the new device, and the device that approved it, are
// left out. Ends at the shutdown or when the event channel closes.
boost::asio::awaitable<void> pairing_announce_task(std::string machine_name,
                                                   BroadcastReceiver<pairing::PairingEvent> events,
                                                   PushHandles push, ShutdownReceiver shutdown);

}  // namespace tessaline::push
