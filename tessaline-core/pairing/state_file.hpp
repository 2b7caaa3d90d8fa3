#pragma once
// The pairing state file "tessaline-core.json" in the data folder: the token
// secret, the server's identifier, the paired devices, the one pending pairing
// request and the configured pairing-window length. Read strictly at start,
// written whole (pretty, snake_case) after each change that must persist.

#include "error.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::pairing {

struct PairedDevice {
    std::string device_id;
    std::string device_name;
    std::string issued_at{};    // time text
    std::string fingerprint{};  // 64 hex characters, or "local-app"
    // Every other member of the device object ("push", "activity", ...), kept
    // as read and written back after the named ones, in byte order of names.
    json::Object other{};

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

enum class PendingStatus { Waiting, Approved, Denied, Expired, Superseded };
std::string_view pending_status_name(PendingStatus status);
std::optional<PendingStatus> pending_status_from_name(std::string_view name);

struct PendingRequest {
    std::string request_id;
    std::string fingerprint;
    std::string device_name;
    std::string client_uuid;
    std::string created_at;
    std::string expires_at;
    PendingStatus status = PendingStatus::Waiting;
    std::optional<std::string> issued_token;

    friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct CoreState {
    std::string secret;
    std::string server_id;
    std::vector<PairedDevice> paired_devices;
    std::optional<PendingRequest> pending_pairing_request;
    std::optional<std::uint64_t> pairing_window_seconds;

    friend bool operator==(const CoreState&, const CoreState&) = default;
};

// A new state: 32 random bytes as 64 lower-case hex characters for the
// secret, a random version-4 UUID for the server identifier, nothing else.
CoreState new_core_state();

// A new state that takes over the usable top-level members of an earlier
// configuration document; never fails.
CoreState core_state_from_config(const json::Value& config);
inline CoreState deserialize_core_state(const json::Value& config) { return core_state_from_config(config); }

// Reads the state file strictly. A missing file is made (from the
// configuration document when given, else anew) and saved at once; a save
// that fails says that the data folder cannot be written.
Result<CoreState> load_core_state(const std::filesystem::path& path, const std::optional<json::Value>& config);

// The file's exact text: pretty JSON, two-space indent, no final line break.
std::string encode_core_state(const CoreState& state);
// Reads the file's text (object or array form).
Result<CoreState> decode_core_state(std::string_view text);

// Writes the whole state through the atomic writer, readable by its owner only.
Result<> save_pairing_state(const std::filesystem::path& path, const CoreState& state);

inline PairedDevice clone_paired_device(const PairedDevice& device) { return device; }
inline PendingRequest clone_pending_request(const PendingRequest& request) { return request; }

}  // namespace tessaline::pairing
