/*
 * Writes a notification as one JSON object straight into a string, the fixed members first and
 * then the extras; collapse_id is left out of the text.
 */
#include "push/notification.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline::push {

std::string notification_to_json(const Notification& notification) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    w.key("title");
    w.string(notification.title);
    w.key("body");
    w.string(notification.body);
    w.key("event");
    w.string(notification.event);
    for (const auto& [name, value] : notification.extras) {
        w.key(name);
        w.value(value);
    }
    w.end_object();
    return out;
}

}  // namespace tessaline::push
