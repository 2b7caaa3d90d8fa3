#pragma once
// The push and Live Activity registrations kept inside a paired device's
// record ("push", "activity"), and their forgetting after the relay refused
// them. The set operations run inside a change step; the forget operations
// are whole change steps of their own, so that the test whether the refused
// registration is still the stored one and its removal happen in one hold of
// the lock.

#include "pairing/engine.hpp"
#include "pairing/push_registration.hpp"

#include <optional>
#include <string_view>

namespace tessaline::pairing {

class PairingService;

// Replaces the device's push registration (and drops the older
// "push_token"/"push_environment" members); none clears it. False when no
// device has the id.
bool set_push_registration(PairingState& state, std::string_view device_id, std::optional<json::Value> registration);

// Applies Live Activity changes member by member; "activity" goes away when
// its last member does. False when no device has the id.
bool set_activity_registration(PairingState& state, std::string_view device_id, const push::ActivityChanges& changes);

void forget_push_registration(PairingService& pairing, std::string_view device_id, std::string_view relay_url,
                              std::string_view ticket);
void forget_activity_registration(PairingService& pairing, std::string_view device_id, push::ActivityKind kind,
                                  std::string_view relay_url, std::string_view ticket);

}  // namespace tessaline::pairing
