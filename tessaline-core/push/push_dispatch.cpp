/*
 * Takes work from the queue and awaits each item's relay answers before it takes the next. A
 * notification goes through push_send_all; a batch of Live Activity messages goes through
 * send_activities, which posts them all at once and then reads the replies in message order. A
 * reply can also end a registration: the pairing service is told to forget it when the relay
 * refuses it or the activity is over.
 */
#include "push/push_dispatch.hpp"

#include "logging/logging.hpp"
#include "pairing/registrations.hpp"

namespace tessaline::push {

boost::asio::awaitable<void> push_dispatch(QueueReceiver<PushWork> queue, PushHandles handles) {
    while (auto work = co_await queue.recv()) {
        if (auto* notification = std::get_if<Notification>(&*work))
            co_await push_send_all(handles, *notification);
        else
            co_await send_activities(handles, std::move(std::get<std::vector<LiveActivityMessage>>(*work)));
    }
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> send_activities(
    const PushHandles& handles, std::vector<LiveActivityMessage> messages) {
    static const Logger log = log_target("tessaline_core::push");
    std::vector<boost::asio::awaitable<std::pair<LiveActivityMessage, RelayReply>>> requests;
    requests.reserve(messages.size());
    // The message moves into the request and comes back beside its reply, so the loop below still
    // has its registration and target.
    for (auto& message : messages) requests.push_back(relay_send_activity(handles.transport, std::move(message)));
    std::vector<std::pair<std::string, std::uint16_t>> result;
    auto replies = co_await join_in_order(std::move(requests));
    for (auto& [message, reply] : replies) {
        bool refused = reply.status == 401 || reply.status == 410;
        // An End message the relay accepted is the activity's last, so its registration goes too.
        // An End answered with 500 keeps it.
        if (refused || (reply.status == 200 && message.event == ActivityEvent::End)) {
            pairing::forget_activity_registration(*handles.pairing, message.device_id, message.registration,
                                                  message.target.relay_url, message.target.ticket);
        }
        // Status 0, no answer, is logged here as well and leaves the registration in place.
        if (reply.status != 200 && !refused) {
            log->warn("Live Activity {} refused for device {}: {} {}", activity_member(message.registration),
                      message.device_id, reply.status, reason_for_log(reply.reason));
        }
        result.emplace_back(message.device_id, reply.status);
    }
    co_return result;
}

}  // namespace tessaline::push
