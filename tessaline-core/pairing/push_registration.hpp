#pragma once
// How a paired phone wants to be reached: the push registration (a relay
// target with the phone's own 32-byte key, or a bare device token) and the
// Live Activity registration (push-to-start and update targets), as the
// device routes accept them and as they are stored inside the device record
// ("push", "activity"). Pure functions: no I/O, no lock, no logging.

#include "pairing/state_file.hpp"

#include <tessaline/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::push {

// The known per-event switch names, in their order.
inline constexpr std::string_view kPushEventNames[] = {"completed", "alarm", "paused", "update"};

// Where one registration is reached: the relay's origin and the ticket by
// which the relay knows the phone.
struct RelayTarget {
    std::string relay_url;
    std::string ticket;
    friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// Where one device's notification goes.
struct PushTarget {
    std::string device_id;
    std::string relay_url;
    std::string ticket;
    std::string key;  // standard base64, decoded only when encrypting
    friend bool operator==(const PushTarget&, const PushTarget&) = default;
};

enum class ActivityKind { Start, Update };
std::string_view activity_member(ActivityKind kind);

// One change of the Live Activity registration: a member name ("start" or
// "update") and the target object to store, or none to remove it.
using ActivityChange = std::pair<std::string, std::optional<json::Value>>;
using ActivityChanges = std::vector<ActivityChange>;

// The "push" member to store for a PUT body, or none when the body fits
// neither accepted form.
std::optional<json::Value> parse_push_registration(const json::Value& body);

// The origin of an absolute https URL ("https://host[:port]"), or none.
std::optional<std::string> parse_relay_url(const json::Value& value);

// Adds "events" to `registration` when the body switches any known event.
json::Object registration_events(json::Object registration, const json::Value& body);
std::vector<std::pair<std::string, bool>> known_event_flags(const json::Value& body);

// The changes of a Live Activity PUT body, or none when it is refused.
std::optional<ActivityChanges> parse_activity_registration(const json::Value& body);

// The relay URL and ticket of a stored registration object.
std::optional<RelayTarget> relay_target(const json::Value& registration);

// The device's push target for an event, or none (no registration, the event
// switched off, the token form, or a damaged record).
std::optional<PushTarget> device_push_registration(const pairing::PairedDevice& device, std::string_view event);

// Whether the device still holds exactly this target under that kind.
bool device_activity_registration(const pairing::PairedDevice& device, ActivityKind kind, const RelayTarget& target);

// Strict base64 (standard alphabet): canonical padding, else none at all;
// the unused low bits must be zero.
std::optional<std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace tessaline::push
