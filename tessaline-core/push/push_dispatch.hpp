#pragma once
// The task that sends what the job-events task wants pushed, one item at a
// time and in queue order, so that a slow relay delays only later pushes and
// an event's notification always goes before its Live Activity messages.

#include "push/live_activity.hpp"
#include "push/notification.hpp"
#include "push/push_send.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessaline::push {

// One item of the push queue: a notification, or the (never empty) Live
// Activity messages of one machine event.
using PushWork = std::variant<Notification, std::vector<LiveActivityMessage>>;

inline constexpr std::size_t kPushQueueCapacity = 256;

// Ends once the queue is closed and empty.
boost::asio::awaitable<void> push_dispatch(QueueReceiver<PushWork> queue, PushHandles handles);

// (device id, relay status) per message, in message order.
boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> send_activities(
    const PushHandles& handles, std::vector<LiveActivityMessage> messages);

}  // namespace tessaline::push
