#pragma once
// The pairing engine: who may use the server. It holds the persisted state,
// the pairing window and the rate-limit memory, and decides every pairing
// question synchronously. It does no input or output besides logging and
// reads no clock: each operation takes `now` (Unix ms) from its caller, who
// holds the "pairing state lock". Instead of acting on its decisions, an
// operation queues `PairingEffect` records that the caller applies once the
// lock is released (pairing/service.hpp).

#include "pairing/state_file.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tessaline::pairing {

inline constexpr std::int64_t kRateWindowMs = 60'000;
inline constexpr std::size_t kRequestsPerRateWindow = 30;
inline constexpr std::int64_t kAddressSpacingMs = 10'000;
inline constexpr std::size_t kAddressesRemembered = 1024;
inline constexpr std::int64_t kRequestLifetimeMs = 1'800'000;
inline constexpr std::int64_t kApprovedKeptMs = 300'000;
inline constexpr std::int64_t kDeniedKeptMs = 30'000;
inline constexpr std::uint64_t kDefaultWindowSeconds = 120;
inline constexpr std::uint64_t kBootWindowSeconds = 600;
inline constexpr std::string_view kLocalAppFingerprint = "local-app";

// Why a window was opened; only logged.
enum class WindowReason { FirstBoot, FailsafeReboot, LocalRequest, Boot };
std::string_view window_reason_text(WindowReason reason);

// The window as apps see it.
struct PairingWindowStatus {
    bool open = false;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> remaining_seconds;
    std::optional<std::string> restricted_to_fingerprint;
    friend bool operator==(const PairingWindowStatus&, const PairingWindowStatus&) = default;
};

// How a pending request was settled, as its long-poll waiters hear it.
struct PairingOutcome {
    enum class Kind { Approved, Denied, Expired, Superseded };
    Kind kind;
    std::string token{};  // Approved only
    friend bool operator==(const PairingOutcome&, const PairingOutcome&) = default;
};

// The status a clean-up timer expects to find; none means any status.
using ExpectedStatus = std::optional<PendingStatus>;

namespace effect {
struct Save {
    friend bool operator==(const Save&, const Save&) = default;
};
struct SummaryChanged {
    friend bool operator==(const SummaryChanged&, const SummaryChanged&) = default;
};
struct ArmWindowExpiry {
    std::int64_t deadline;
    friend bool operator==(const ArmWindowExpiry&, const ArmWindowExpiry&) = default;
};
struct ArmRequestExpiry {
    std::string request_id;
    std::int64_t at;
    friend bool operator==(const ArmRequestExpiry&, const ArmRequestExpiry&) = default;
};
struct ArmRequestCleanup {
    std::string request_id;
    std::int64_t at;
    ExpectedStatus expected;
    friend bool operator==(const ArmRequestCleanup&, const ArmRequestCleanup&) = default;
};
struct ResolveWaiters {
    std::string request_id;
    PairingOutcome outcome;
    friend bool operator==(const ResolveWaiters&, const ResolveWaiters&) = default;
};
struct RequestAwaitingApproval {
    PendingRequest request;
    friend bool operator==(const RequestAwaitingApproval&, const RequestAwaitingApproval&) = default;
};
struct DevicePaired {
    std::string device_id;
    std::string device_name;
    std::optional<std::string> approved_by;
    friend bool operator==(const DevicePaired&, const DevicePaired&) = default;
};
}  // namespace effect

using PairingEffect = std::variant<effect::Save, effect::SummaryChanged, effect::ArmWindowExpiry,
                                   effect::ArmRequestExpiry, effect::ArmRequestCleanup, effect::ResolveWaiters,
                                   effect::RequestAwaitingApproval, effect::DevicePaired>;

// The record behind the "pairing state lock".
struct PairingState {
    CoreState core;
    std::optional<std::int64_t> window_deadline;
    std::optional<std::string> window_restriction;
    bool window_open = false;
    std::deque<std::string> recent_addresses;  // oldest first, each once
    std::deque<std::int64_t> recent_requests;  // oldest first
    std::unordered_map<std::string, std::int64_t> last_request_by_address;
    std::vector<PairingEffect> effects;

    // The queued effects, leaving the queue empty.
    std::vector<PairingEffect> take_effects() { return std::exchange(effects, {}); }
};

struct SubmitOutcome {
    enum class Kind { Paired, Pending, Invalid, RateLimited };
    Kind kind;
    std::string token{};       // Paired
    std::string device_id{};   // Paired
    std::string request_id{};  // Pending
    std::string expires_at{};  // Pending: time text
    std::int64_t retry_after_ms = 0;  // RateLimited: until a request is taken again
};

struct DecisionError {
    enum class Kind { WrongStatus, Invalid, RateLimited, ApproverNotPaired, NoMatchingPendingRequest };
    Kind kind;
    PendingStatus status = PendingStatus::Waiting;  // WrongStatus only
    friend bool operator==(const DecisionError&, const DecisionError&) = default;
};

// The configured window length: `pairing_window_seconds` unless absent or 0.
std::uint64_t configured_window_seconds(const CoreState& core);

// The lower-case hex SHA-256 of the bytes of a client UUID.
std::string client_fingerprint(std::string_view client_uuid);

// State operations: the caller holds the lock and applies the queued effects.

PairingState pairing_state_from_loaded(CoreState core, std::int64_t now);
void open_pairing_window(PairingState& state, std::optional<std::string> restriction, WindowReason reason,
                         std::uint64_t seconds, std::int64_t now);
void open_pairing_window_at_boot(PairingState& state, std::int64_t now);
void close_pairing_window(PairingState& state, std::string_view reason);
SubmitOutcome submit_pairing_request(PairingState& state, std::string_view device_name, std::string_view client_uuid,
                                     const std::optional<std::string>& client_address, std::int64_t now);
std::expected<std::string, DecisionError> approve_request(PairingState& state, std::string_view request_id,
                                                          std::string_view approver_device_id, std::int64_t now);
std::expected<void, DecisionError> deny_request(PairingState& state, std::string_view request_id,
                                                std::string_view approver_device_id, std::int64_t now);
void expire_pending_request(PairingState& state, std::string_view request_id);
void forget_pending_request(PairingState& state, std::string_view request_id, ExpectedStatus expected);
PairedDevice add_paired_device(PairingState& state, std::string_view device_name, std::string_view fingerprint,
                               std::int64_t now, std::optional<std::string> approved_by);
std::optional<PairedDevice> rename_device(PairingState& state, std::string_view device_id,
                                          std::string_view device_name);
bool remove_device(PairingState& state, std::string_view device_id, std::int64_t now);
std::string local_app_token(PairingState& state, std::string_view device_name, std::int64_t now);

// Reads of the state, for callers that already hold the lock.
PairingWindowStatus window_status_at(const PairingState& state, std::int64_t now);
std::optional<PairedDevice> device_for_token(const PairingState& state, std::string_view token, std::int64_t now);

}  // namespace tessaline::pairing
