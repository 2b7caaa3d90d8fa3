/*
 * Sends one notification to many devices in two passes. The first walks a copy of the paired
 * devices and builds an encrypted request for each one that is not skipped and has a registration
 * for the event. The second reads the replies after all of them are in, forgets the registrations
 * that were refused and collects the statuses. A device that drops out in the first pass has no
 * entry in the result.
 */
#include "push/push_send.hpp"

#include "logging/logging.hpp"
#include "pairing/registrations.hpp"
#include "pairing/service.hpp"
#include "push/notification_cipher.hpp"

#include <algorithm>

namespace tessaline::push {

namespace {

spdlog::logger& push_log() {
    static const Logger logger = log_target("tessaline_core::push");
    return *logger;
}

}  // namespace

std::optional<std::vector<pairing::PairedDevice>> copy_paired_devices(pairing::PairingService& pairing) {
    try {
        return pairing.paired_devices();
    } catch (const std::exception& e) {
        push_log().error("cannot read the paired devices: {}", e.what());
        return std::nullopt;
    }
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> push_send(
    const PushHandles& handles, const Notification& notification, const std::vector<std::string>& skip) {
    std::vector<std::pair<std::string, std::uint16_t>> result;
    std::string text = notification_to_json(notification);
    auto devices = copy_paired_devices(*handles.pairing);
    // The result is empty here, just as when no device wanted the notification; only the error log
    // tells the two apart.
    if (!devices) co_return result;
    std::vector<boost::asio::awaitable<std::pair<PushTarget, RelayReply>>> requests;
    for (const auto& device : *devices) {
        if (std::ranges::find(skip, device.device_id) != skip.end()) continue;
        auto target = device_push_registration(device, notification.event);
        if (!target) continue;
        auto ciphertext = encrypt_notification(target->key, text);
        // One device whose key cannot be used must not stop the others, so it is logged and passed
        // over.
        if (!ciphertext) {
            push_log().warn("cannot encrypt a notification for device {}", device.device_id);
            continue;
        }
        // Nothing is sent yet: an awaitable starts only when join_in_order spawns it. The request
        // therefore owns its target and ciphertext, which would otherwise be gone after this turn
        // of the loop.
        requests.push_back(
            relay_send_push(handles.transport, std::move(*target), std::move(*ciphertext), notification.collapse_id));
    }
    auto replies = co_await join_in_order(std::move(requests));
    for (auto& [target, reply] : replies) {
        if (reply.status == 401 || reply.status == 410) {
            push_log().info("forgetting the push registration of device {} ({})", target.device_id, reply.status);
            // The relay URL and ticket come from the request itself, so they name the registration
            // that was refused even if the device registered anew meanwhile.
            pairing::forget_push_registration(*handles.pairing, target.device_id, target.relay_url, target.ticket);
        } else if (reply.status != 200) {
            push_log().warn("push refused for device {}: {} {}", target.device_id, reply.status,
                            reason_for_log(reply.reason));
        }
        result.emplace_back(target.device_id, reply.status);
    }
    co_return result;
}

boost::asio::awaitable<void> push_send_all(const PushHandles& handles, const Notification& notification) {
    // push_send takes its arguments by reference; this vector stays alive in the coroutine frame
    // until the send is done.
    const std::vector<std::string> skip_none;
    co_await push_send(handles, notification, skip_none);
}

}  // namespace tessaline::push
