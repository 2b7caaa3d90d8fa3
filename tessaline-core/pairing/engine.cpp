/*
 * Decides who gets paired, by way of a pairing window, a single pending request and the list of
 * paired devices. The functions change the PairingState in memory and queue effects on
 * state.effects (saving, timers, answers to waiters, notices), which the caller must carry out.
 * pairing_state_from_loaded starts a run; submit_pairing_request then either pairs at once through
 * an open window or leaves a request that a paired device approves or denies, or that expires.
 * Times are milliseconds passed in as now; tokens use whole seconds.
 */
#include "pairing/engine.hpp"

#include "byte_text.hpp"
#include "logging/logging.hpp"
#include "pairing/device_token.hpp"
#include "time_text.hpp"
#include "uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tessaline::pairing {

namespace {

const Logger& state_log() {
    static const Logger logger = log_target("tessaline_core::pairing::state");
    return logger;
}

// Rounds down for negative times too, where plain division would round toward zero: -1 gives -1,
// -1000 gives -1 and -1001 gives -2.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// A window length in ms from now; absurd lengths stop at the end of time
// instead of wrapping into the past.
std::int64_t deadline_after(std::int64_t now, std::uint64_t seconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (seconds > static_cast<std::uint64_t>(max / 1000)) return max;
    std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
    // Only a positive now can push the sum past the maximum, and max - now would itself overflow
    // for a negative one. With now 5000 and 60 seconds the result is 65000.
    if (now > 0 && ms > max - now) return max;
    return now + ms;
}

std::string issue_token(const PairingState& state, const PairedDevice& device, std::int64_t now) {
    return issue_device_token(state.core.secret, device.device_id, device.device_name, floor_seconds(now));
}

// Reads the time back from the stored text, so that the timer and the reported expiry agree; the
// fallback serves a text that does not parse.
std::int64_t expiry_time(const PendingRequest& request, std::int64_t fallback) {
    return parse_timestamp_ms(request.expires_at).value_or(fallback);
}

bool is_paired(const PairingState& state, std::string_view device_id) {
    return std::ranges::any_of(state.core.paired_devices,
                               [&](const PairedDevice& d) { return d.device_id == device_id; });
}

// The checks shared by approval and denial, in their order.
std::expected<PendingRequest*, DecisionError> decidable(PairingState& state, std::string_view request_id,
                                                        std::string_view approver) {
    // The approver is checked before the request, so an unpaired caller gets the same error
    // whether or not a request is pending.
    if (!is_paired(state, approver)) return std::unexpected(DecisionError{DecisionError::Kind::ApproverNotPaired});
    auto& pending = state.core.pending_pairing_request;
    if (!pending || pending->request_id != request_id)
        return std::unexpected(DecisionError{DecisionError::Kind::NoMatchingPendingRequest});
    if (pending->status != PendingStatus::Waiting)
        return std::unexpected(DecisionError{DecisionError::Kind::WrongStatus, pending->status});
    // Points into the state, so it holds only until the pending request is reset.
    return &*pending;
}

void queue(PairingState& state, PairingEffect effect) { state.effects.push_back(std::move(effect)); }

}  // namespace

std::string_view window_reason_text(WindowReason reason) {
    switch (reason) {
        case WindowReason::FirstBoot: return "FirstBoot";
        case WindowReason::FailsafeReboot: return "FailsafeReboot";
        case WindowReason::LocalRequest: return "LocalRequest";
        case WindowReason::Boot: return "Boot";
    }
    return "FirstBoot";
}

std::uint64_t configured_window_seconds(const CoreState& core) {
    if (core.pairing_window_seconds && *core.pairing_window_seconds != 0) return *core.pairing_window_seconds;
    return kDefaultWindowSeconds;
}

// SHA-256 of the identifier as 64 lower-case hex digits. The same client_uuid gives the same value
// each time, which lets a restricted window recognise its client.
std::string client_fingerprint(std::string_view client_uuid) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(client_uuid.data(), client_uuid.size(), digest, &length, EVP_sha256(), nullptr);
    return lower_hex(digest, length);
}

void open_pairing_window(PairingState& state, std::optional<std::string> restriction, WindowReason reason,
                         std::uint64_t seconds, std::int64_t now) {
    std::optional<std::int64_t> deadline;
    // With no paired device nobody could approve a request, so the window gets no deadline, no
    // timer is queued and seconds goes unused.
    if (!state.core.paired_devices.empty()) {
        state_log()->info("pairing window opened; expires in {}s reason={}", seconds, window_reason_text(reason));
        deadline = deadline_after(now, seconds);
    } else {
        state_log()->info("pairing window opened until the first device pairs reason={}",
                          window_reason_text(reason));
    }
    state.window_deadline = deadline;
    state.window_restriction = std::move(restriction);
    state.window_open = true;
    if (deadline) queue(state, effect::ArmWindowExpiry{*deadline});
    queue(state, effect::SummaryChanged{});
}

void open_pairing_window_at_boot(PairingState& state, std::int64_t now) {
    // With an empty list pairing_state_from_loaded has already opened a window without a deadline.
    // Otherwise the window opened here replaces one that may be restricted to a single client.
    if (!state.core.paired_devices.empty())
        open_pairing_window(state, std::nullopt, WindowReason::Boot, kBootWindowSeconds, now);
}

void close_pairing_window(PairingState& state, std::string_view reason) {
    if (!state.window_open) return;
    state.window_deadline.reset();
    state.window_restriction.reset();
    state.window_open = false;
    state_log()->info("pairing window closed ({})", reason);
    queue(state, effect::SummaryChanged{});
}

PairingState pairing_state_from_loaded(CoreState core, std::int64_t now) {
    PairingState state;
    state.core = std::move(core);
    auto& pending = state.core.pending_pairing_request;
    if (pending) {
        auto expires = parse_timestamp_ms(pending->expires_at);
        // Only a request still waiting survives a restart. One whose expiry text does not parse is
        // kept, since nothing shows that it has run out.
        if (pending->status != PendingStatus::Waiting || (expires && *expires < now)) {
            pending.reset();
            queue(state, effect::Save{});
        }
    }
    std::uint64_t seconds = configured_window_seconds(state.core);
    if (state.core.paired_devices.empty()) {
        open_pairing_window(state, std::nullopt, WindowReason::FirstBoot, seconds, now);
    } else if (pending) {
        // The window admits only the client that asked, so it can pair by submitting again when no
        // approver is at hand. The request's own timer is queued anew, as a freshly built state
        // has none.
        std::string id = pending->request_id;
        std::int64_t at = expiry_time(*pending, now + kRequestLifetimeMs);
        open_pairing_window(state, pending->fingerprint, WindowReason::FailsafeReboot, seconds, now);
        queue(state, effect::ArmRequestExpiry{std::move(id), at});
    }
    return state;
}

SubmitOutcome submit_pairing_request(PairingState& state, std::string_view device_name, std::string_view client_uuid,
                                     const std::optional<std::string>& client_address, std::int64_t now) {
    using Kind = SubmitOutcome::Kind;
    // Returns before the rate limits, so an invalid request uses up none of the allowance.
    if (device_name.empty() || client_uuid.empty()) return {Kind::Invalid};

    // Entries stand in order of arrival, so old ones leave from the front. What remains is younger
    // than kRateWindowMs, which makes the wait computed below at least 1 ms.
    while (!state.recent_requests.empty() && now - state.recent_requests.front() >= kRateWindowMs)
        state.recent_requests.pop_front();
    if (state.recent_requests.size() >= kRequestsPerRateWindow) {
        // A refused request is not recorded, so repeated tries do not lengthen the wait.
        SubmitOutcome limited{Kind::RateLimited};
        limited.retry_after_ms = state.recent_requests.front() + kRateWindowMs - now;
        return limited;
    }

    if (client_address) {
        auto last = state.last_request_by_address.find(*client_address);
        if (last != state.last_request_by_address.end() && now - last->second < kAddressSpacingMs) {
            SubmitOutcome limited{Kind::RateLimited};
            limited.retry_after_ms = last->second + kAddressSpacingMs - now;
            return limited;
        }
        auto& addresses = state.recent_addresses;
        // recent_addresses runs from the longest unseen to the latest and holds the same addresses
        // as last_request_by_address. Taking the address out first lets a known one move to the
        // end without pushing another out of a full list.
        if (auto it = std::ranges::find(addresses, *client_address); it != addresses.end()) addresses.erase(it);
        if (addresses.size() >= kAddressesRemembered) {
            state.last_request_by_address.erase(addresses.front());
            addresses.pop_front();
        }
        addresses.push_back(*client_address);
        state.last_request_by_address[*client_address] = now;
    }
    state.recent_requests.push_back(now);

    std::string fingerprint = client_fingerprint(client_uuid);
    // The deadline is tested against now and not left to the queued timer, so a window that is
    // closed late admits nobody: at the exact deadline the remainder is 0 and fails.
    bool admitted = state.window_open && (!state.window_deadline || *state.window_deadline - now > 0) &&
                    (!state.window_restriction || *state.window_restriction == fingerprint);
    if (admitted) {
        // The device comes first because the token carries its new id. Closing the window
        // afterwards means that one opening admits one device.
        PairedDevice device = add_paired_device(state, device_name, fingerprint, now, std::nullopt);
        std::string token = issue_token(state, device, now);
        close_pairing_window(state, "device-paired");
        // Empties the slot but keeps the old request at hand, as its id is needed to release the
        // waiters.
        if (auto old = std::exchange(state.core.pending_pairing_request, std::nullopt)) {
            queue(state, effect::Save{});
            queue(state, effect::ResolveWaiters{old->request_id, {PairingOutcome::Kind::Superseded}});
        }
        return {Kind::Paired, std::move(token), device.device_id};
    }

    auto& pending = state.core.pending_pairing_request;
    // There is one slot, so a new request replaces the old one. Waiters are released only for a
    // waiting request; approval, denial and expiry did so when they changed the status. This must
    // precede the assignment below, which overwrites the old id.
    if (pending && pending->status == PendingStatus::Waiting)
        queue(state, effect::ResolveWaiters{pending->request_id, {PairingOutcome::Kind::Superseded}});
    PendingRequest request;
    request.request_id = new_uuid_v4();
    request.fingerprint = std::move(fingerprint);
    request.device_name = std::string(device_name);
    request.client_uuid = std::string(client_uuid);
    request.created_at = format_timestamp_ms(now);
    request.expires_at = format_timestamp_ms(now + kRequestLifetimeMs);
    request.status = PendingStatus::Waiting;
    pending = request;
    queue(state, effect::ArmRequestExpiry{request.request_id, expiry_time(request, now + kRequestLifetimeMs)});
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    queue(state, effect::RequestAwaitingApproval{request});
    return {Kind::Pending, {}, {}, request.request_id, request.expires_at};
}

PairedDevice add_paired_device(PairingState& state, std::string_view device_name, std::string_view fingerprint,
                               std::int64_t now, std::optional<std::string> approved_by) {
    // Read before the push_back, after which the list is never empty; the first device thus causes
    // no DevicePaired notice.
    bool others = !state.core.paired_devices.empty();
    PairedDevice device;
    device.device_id = new_uuid_v4();
    device.device_name = std::string(device_name);
    device.issued_at = format_timestamp_ms(now);
    device.fingerprint = std::string(fingerprint);
    state.core.paired_devices.push_back(device);
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    if (others) queue(state, effect::DevicePaired{device.device_id, device.device_name, std::move(approved_by)});
    return device;
}

std::expected<std::string, DecisionError> approve_request(PairingState& state, std::string_view request_id,
                                                          std::string_view approver_device_id, std::int64_t now) {
    auto request = decidable(state, request_id, approver_device_id);
    if (!request) return std::unexpected(request.error());
    // The device is added first: adding may not move the pending request,
    // but the name and fingerprint are copied before it anyway.
    std::string name = (*request)->device_name;
    std::string fingerprint = (*request)->fingerprint;
    PairedDevice device = add_paired_device(state, name, fingerprint, now, std::string(approver_device_id));
    std::string token = issue_token(state, device, now);
    auto& pending = *state.core.pending_pairing_request;
    pending.issued_token = token;
    pending.status = PendingStatus::Approved;
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    queue(state, effect::ResolveWaiters{pending.request_id, {PairingOutcome::Kind::Approved, token}});
    // The cleanup names no expected status, where a denial's names Denied; forget_pending_request
    // removes a request in any status when given none.
    queue(state, effect::ArmRequestCleanup{pending.request_id, now + kApprovedKeptMs, std::nullopt});
    return device.device_id;
}

std::expected<void, DecisionError> deny_request(PairingState& state, std::string_view request_id,
                                                std::string_view approver_device_id, std::int64_t now) {
    auto request = decidable(state, request_id, approver_device_id);
    if (!request) return std::unexpected(request.error());
    auto& pending = **request;
    pending.status = PendingStatus::Denied;
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    queue(state, effect::ResolveWaiters{pending.request_id, {PairingOutcome::Kind::Denied}});
    queue(state, effect::ArmRequestCleanup{pending.request_id, now + kDeniedKeptMs, PendingStatus::Denied});
    return {};
}

void expire_pending_request(PairingState& state, std::string_view request_id) {
    auto& pending = state.core.pending_pairing_request;
    // A timer that fires after the request was decided or replaced finds another status or id and
    // changes nothing.
    if (!pending || pending->request_id != request_id || pending->status != PendingStatus::Waiting) return;
    pending->status = PendingStatus::Expired;
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    queue(state, effect::ResolveWaiters{pending->request_id, {PairingOutcome::Kind::Expired}});
}

void forget_pending_request(PairingState& state, std::string_view request_id, ExpectedStatus expected) {
    auto& pending = state.core.pending_pairing_request;
    // The id keeps a late cleanup from removing a newer request.
    if (!pending || pending->request_id != request_id) return;
    if (expected && *expected != pending->status) return;
    pending.reset();
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
}

std::optional<PairedDevice> rename_device(PairingState& state, std::string_view device_id,
                                          std::string_view device_name) {
    auto& devices = state.core.paired_devices;
    auto it = std::ranges::find_if(devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    if (it == devices.end()) return std::nullopt;
    // Tokens already issued keep working: they carry the old name, but device_for_token goes by
    // the id.
    it->device_name = std::string(device_name);
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    return *it;
}

// Removal ends the device's tokens, since device_for_token looks the id up in the list.
bool remove_device(PairingState& state, std::string_view device_id, std::int64_t now) {
    auto removed = std::erase_if(state.core.paired_devices,
                                 [&](const PairedDevice& d) { return d.device_id == device_id; });
    if (removed == 0) return false;
    queue(state, effect::Save{});
    queue(state, effect::SummaryChanged{});
    // With the last device gone nobody can approve, so pairing opens again as at first boot,
    // without a deadline.
    if (state.core.paired_devices.empty())
        open_pairing_window(state, std::nullopt, WindowReason::FirstBoot, configured_window_seconds(state.core), now);
    return true;
}

std::string local_app_token(PairingState& state, std::string_view device_name, std::int64_t now) {
    auto& devices = state.core.paired_devices;
    auto it = std::ranges::find_if(devices,
                                   [](const PairedDevice& d) { return d.fingerprint == kLocalAppFingerprint; });
    // A returning app reuses its record, so device_name matters only the first time; the token is
    // made anew on each call.
    PairedDevice device = it != devices.end()
                              ? *it
                              : add_paired_device(state, device_name, kLocalAppFingerprint, now, std::nullopt);
    return issue_token(state, device, now);
}

PairingWindowStatus window_status_at(const PairingState& state, std::int64_t now) {
    if (!state.window_open) return {};
    if (state.window_deadline) {
        std::int64_t left = *state.window_deadline - now;
        // A window past its deadline reads as closed even while window_open is still set. Seconds
        // round up, 1 ms to 1 and 1500 ms to 2, so an open window never shows 0.
        if (left < 1) return {};
        return {true, state.window_deadline, left / 1000 + (left % 1000 != 0 ? 1 : 0), state.window_restriction};
    }
    return {true, std::nullopt, std::nullopt, state.window_restriction};
}

// A valid signature is not enough: the id must still be in the list. The record returned is the
// current one, with a later rename in it.
std::optional<PairedDevice> device_for_token(const PairingState& state, std::string_view token, std::int64_t now) {
    auto device_id = verify_device_token(state.core.secret, token, floor_seconds(now));
    if (!device_id) return std::nullopt;
    for (const auto& device : state.core.paired_devices)
        if (device.device_id == *device_id) return device;
    return std::nullopt;
}

}  // namespace tessaline::pairing
