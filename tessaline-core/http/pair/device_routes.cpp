/*
 * Lets a paired device read the list of paired devices, rename or remove entries in it, and set or
 * clear its own push and activity registrations. The router hands a handler the authenticated
 * caller as a PairedDevice, and "me" in a path stands for that caller's device_id. Handlers check
 * what they take from the body or path first, then pass a lambda to pairing->change, which runs it
 * on the shared PairingState; for removal by id and renaming, the lambda's result decides between
 * 200 and 404.
 */
#include "http/auth.hpp"
#include "http/main_router.hpp"
#include "http/pair/pair_routes.hpp"
#include "logging/logging.hpp"
#include "pairing/registrations.hpp"
#include "pairing/service.hpp"
#include "pairing/push_registration.hpp"

#include <cnc/gcode/unicode_text.hpp>
#include <tessaline/json/writer.hpp>

namespace tessaline::http {

namespace {

using pairing::PairedDevice;
using pairing::PairingState;

// Counted in Unicode scalars, not bytes: 64 four-byte characters, 256 bytes of UTF-8, still fit.
constexpr std::size_t kMaxDeviceName = 64;

const Logger& pair_log() {
    static const Logger logger = log_target("tessaline_core::http::pair");
    return logger;
}

Response json_ok(json::Object body) {
    return Response::json_text(200, json::write_value(json::Value(std::move(body))));
}

Response removed_answer() {
    json::Object o;
    o["removed"] = true;
    return json_ok(std::move(o));
}

Response registered_answer(bool registered) {
    json::Object o;
    o["registered"] = registered;
    return json_ok(std::move(o));
}

// Each turn adds one to the count and moves i past one decoded sequence, so a two-byte letter
// followed by "1", three bytes in all, counts as 2. To end, the loop needs a length of at least 1
// at each position.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += cnc::gcode::decode_utf8_at(text, i).length;
    return count;
}

}  // namespace

// is_self is worked out against caller_id for each answer and not stored: the same device reads
// true to itself and false to the others.
json::Value device_json(const pairing::PairedDevice& device, std::string_view caller_id) {
    json::Object o;
    o["device_id"] = device.device_id;
    o["device_name"] = device.device_name;
    o["fingerprint"] = device.fingerprint;
    o["is_self"] = device.device_id == caller_id;
    o["issued_at"] = device.issued_at;
    return json::Value(std::move(o));
}

Router device_routes(const AppState& state) {
    auto pairing = state.pairing;
    // Every device route needs a paired caller before anything else is read.
    Router router(paired_device_authenticator(state));

    router.get("/devices", Access::paired_device, [pairing](Request&, const PairedDevice& caller) {
        json::Array devices;
        for (const auto& device : pairing->paired_devices()) devices.push_back(device_json(device, caller.device_id));
        json::Object o;
        o["devices"] = std::move(devices);
        return json_ok(std::move(o));
    });

    router.del("/devices/me", Access::paired_device, [pairing](Request&, const PairedDevice& caller) {
        // The result of the removal is not looked at, so signing out answers the same when another
        // device has removed the caller just before.
        pairing->change(
            [&](PairingState& s, std::int64_t now) { return pairing::remove_device(s, caller.device_id, now); });
        pair_log()->info("device {} signed out", caller.device_id);
        return removed_answer();
    });

    router.put("/devices/me/push", Access::paired_device, [pairing](Request& request, const PairedDevice& caller) {
        // Parsed before the change step, so a refused body never touches the pairing state.
        auto registration = push::parse_push_registration(body_object(request.body));
        if (!registration) return json_error(400, "expected { relay: { url, ticket }, key } or { token, environment }");
        // The lambda moves the registration out, so it can serve one run only; a second would find
        // a moved-from value.
        pairing->change([&](PairingState& s, std::int64_t) {
            return pairing::set_push_registration(s, caller.device_id, std::move(*registration));
        });
        return registered_answer(true);
    });

    router.del("/devices/me/push", Access::paired_device, [pairing](Request&, const PairedDevice& caller) {
        // nullopt in place of a registration clears the stored one.
        pairing->change([&](PairingState& s, std::int64_t) {
            return pairing::set_push_registration(s, caller.device_id, std::nullopt);
        });
        return registered_answer(false);
    });

    router.put("/devices/me/activity", Access::paired_device, [pairing](Request& request, const PairedDevice& caller) {
        auto changes = push::parse_activity_registration(body_object(request.body));
        if (!changes) return json_error(400, "expected { start?, update? } with { url, ticket } or null");
        pairing->change([&](PairingState& s, std::int64_t) {
            return pairing::set_activity_registration(s, caller.device_id, *changes);
        });
        // The answer is the same whatever the changes held, so it does not tell which of start and
        // update is now set.
        return registered_answer(true);
    });

    router.del("/devices/{device_id}", Access::paired_device, [pairing](Request& request, const PairedDevice& caller) {
        std::string device_id(request.param("device_id").value_or(""));
        // A caller naming its own id gets 400 before any change, though the device exists;
        // removing oneself goes through the "me" route.
        if (device_id == caller.device_id)
            return json_error(400, "use DELETE /api/pair/devices/me to remove this device");
        bool removed = pairing->change(
            [&](PairingState& s, std::int64_t now) { return pairing::remove_device(s, device_id, now); });
        if (!removed) return json_error(404, "device not found");
        pair_log()->info("device {} revoked by {}", device_id, caller.device_id);
        return removed_answer();
    });

    router.patch("/devices/{device_id}", Access::paired_device, [pairing](Request& request, const PairedDevice& caller) {
        std::string device_id(request.param("device_id").value_or(""));
        auto body = body_object(request.body);
        const json::Value* member = body.find("deviceName");
        std::optional<std::string> name;
        if (member && member->is_string()) {
            // Trimmed before counting: a name of blanks alone counts 0 and is refused, while "
            // Mill " counts 4 and is stored as "Mill".
            auto trimmed = cnc::gcode::trim_unicode_white_space(member->as_string());
            auto count = scalar_count(trimmed);
            if (count >= 1 && count <= kMaxDeviceName) name = std::string(trimmed);
        }
        // A missing member, one that is not a string, and a name too short or too long all arrive
        // here with name unset.
        if (!name) return json_error(400, "deviceName must be 1-" + std::to_string(kMaxDeviceName) + " characters");
        auto renamed = pairing->change(
            [&](PairingState& s, std::int64_t) { return pairing::rename_device(s, device_id, *name); });
        if (!renamed) return json_error(404, "device not found");
        json::Object o;
        // Built from the record the change step returned, not from the request. A caller may
        // rename itself by its id, and then is_self is true.
        o["device"] = device_json(*renamed, caller.device_id);
        return json_ok(std::move(o));
    });

    return router;
}

}  // namespace tessaline::http
