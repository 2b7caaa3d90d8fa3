/*
 * Edits the "push" and "activity" members of a paired device's record. The set functions need the
 * pairing state lock held by their caller; they change the record in memory and queue the effects
 * that save and announce it once the lock is released. The forget functions open a change step on
 * the service, compare the stored target with the refused one and, on a match, call the set
 * functions within that step.
 */
#include "pairing/registrations.hpp"

#include "pairing/service.hpp"

#include <algorithm>

namespace tessaline::pairing {

namespace {

// The pointer leads into paired_devices, so use it only within the current change step and before
// devices are added or removed.
PairedDevice* find_device(PairingState& state, std::string_view device_id) {
    auto& devices = state.core.paired_devices;
    auto it = std::ranges::find_if(devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    return it == devices.end() ? nullptr : &*it;
}

void queue_saved_change(PairingState& state) {
    state.effects.emplace_back(effect::Save{});
    state.effects.emplace_back(effect::SummaryChanged{});
}

}  // namespace

bool set_push_registration(PairingState& state, std::string_view device_id, std::optional<json::Value> registration) {
    PairedDevice* device = find_device(state, device_id);
    if (!device) return false;
    for (auto name : {"push", "push_token", "push_environment"}) device->other.erase(std::string(name));
    if (registration) device->other["push"] = std::move(*registration);
    queue_saved_change(state);
    return true;
}

bool set_activity_registration(PairingState& state, std::string_view device_id, const push::ActivityChanges& changes) {
    PairedDevice* device = find_device(state, device_id);
    if (!device) return false;
    json::Object activity;
    // Starting from the stored members lets a change of "start" alone keep "update"; a stored
    // value that is no object is discarded.
    if (auto stored = device->other.find("activity"); stored != device->other.end() && stored->second.is_object())
        activity = stored->second.as_object();
    for (const auto& [name, value] : changes) {
        if (value)
            activity[name] = *value;
        else
            activity.erase(name);
    }
    if (activity.empty())
        device->other.erase("activity");
    else
        device->other["activity"] = std::move(activity);
    queue_saved_change(state);
    return true;
}

void forget_push_registration(PairingService& pairing, std::string_view device_id, std::string_view relay_url,
                              std::string_view ticket) {
    pairing.change([&](PairingState& state, std::int64_t) {
        PairedDevice* device = find_device(state, device_id);
        if (!device) return;
        auto push = device->other.find("push");
        if (push == device->other.end()) return;
        auto target = push::relay_target(push->second);
        // The phone may have registered anew since the refused send; the URL or ticket then
        // differs, and the newer registration must stay.
        if (!target || target->relay_url != relay_url || target->ticket != ticket) return;
        set_push_registration(state, device_id, std::nullopt);
    });
}

void forget_activity_registration(PairingService& pairing, std::string_view device_id, push::ActivityKind kind,
                                  std::string_view relay_url, std::string_view ticket) {
    pairing.change([&](PairingState& state, std::int64_t) {
        PairedDevice* device = find_device(state, device_id);
        if (!device) return;
        push::RelayTarget target{std::string(relay_url), std::string(ticket)};
        if (!push::device_activity_registration(*device, kind, target)) return;
        // Removes this kind only; the other kind's target stays.
        set_activity_registration(state, device_id,
                                  {{std::string(push::activity_member(kind)), std::nullopt}});
    });
}

}  // namespace tessaline::pairing
