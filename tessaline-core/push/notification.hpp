#pragma once
// One push notification as its producers make it (job events, install
// outcomes, the new-device announcement) and its JSON text, the same for
// every device before each device's encryption.

#include <tessaline/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::push {

struct Notification {
    std::string title;
    std::string body;
    // Written after "event", in this order.
    std::vector<std::pair<std::string, json::Value>> extras;
    // The name under which a device's registration switches this kind on or
    // off: "completed", "paused", "alarm", "pieceCompleted", "update", "paired".
    std::string event;
    std::optional<std::string> collapse_id;  // the relay's "collapseId"
};

// {"title":…,"body":…,"event":…, then the extras in their order}, compact.
std::string notification_to_json(const Notification& notification);

}  // namespace tessaline::push
