/*
 * Makes, reads and writes the pairing state as JSON. The record and enumeration descriptions at
 * the top serve the strict decoder, the lenient takeover from a configuration document and the
 * writer alike, so all three agree on member names. At start load_core_state either decodes the
 * existing file or builds a state and saves it before handing it out. Nothing is locked or kept
 * between calls here: PairingService calls save_pairing_state while it holds its own lock.
 */
#include "pairing/state_file.hpp"

#include "atomic_file.hpp"
#include "byte_text.hpp"
#include "state_file_read.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <tessaline/json/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessaline::pairing {

// The same spellings stand in pending_status_name, so a new status must be added to both, and to
// the list that pending_status_from_name walks.
inline auto json_enum(json::tag<PendingStatus>) {
    return json::Enumeration<PendingStatus>{{"waiting", PendingStatus::Waiting},
                                            {"approved", PendingStatus::Approved},
                                            {"denied", PendingStatus::Denied},
                                            {"expired", PendingStatus::Expired},
                                            {"superseded", PendingStatus::Superseded}};
}

// The rest member takes what the four names do not cover; without it a load followed by a save
// would lose those members.
inline auto json_record(json::tag<PairedDevice>) {
    return json::Record<PairedDevice>("PairedDevice")
        .field("device_id", &PairedDevice::device_id)
        .field("device_name", &PairedDevice::device_name)
        .field("issued_at", &PairedDevice::issued_at)
        .field("fingerprint", &PairedDevice::fingerprint)
        .rest(&PairedDevice::other);
}

// Unlike a device, a request has no place for other members: only these eight are carried through
// a load and a save.
inline auto json_record(json::tag<PendingRequest>) {
    return json::Record<PendingRequest>("PendingRequest")
        .field("request_id", &PendingRequest::request_id)
        .field("fingerprint", &PendingRequest::fingerprint)
        .field("device_name", &PendingRequest::device_name)
        .field("client_uuid", &PendingRequest::client_uuid)
        .field("created_at", &PendingRequest::created_at)
        .field("expires_at", &PendingRequest::expires_at)
        .field("status", &PendingRequest::status)
        .field("issued_token", &PendingRequest::issued_token);
}

inline auto json_record(json::tag<CoreState>) {
    return json::Record<CoreState>("CoreState")
        .field("secret", &CoreState::secret)
        .field("server_id", &CoreState::server_id)
        .field("paired_devices", &CoreState::paired_devices, json::defaulted)
        .field("pending_pairing_request", &CoreState::pending_pairing_request)
        .field("pairing_window_seconds", &CoreState::pairing_window_seconds, json::omit_empty);
}

namespace {

// Without random bytes there is no safe secret: stop, as nothing else can go on.
void random_bytes(unsigned char* out, std::size_t n) {
    // RAND_bytes may report failure as 0 or as -1, so only an exact 1 counts as success.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) {
        std::fprintf(stderr, "the system's random source gave no bytes for the pairing state\n");
        std::abort();
    }
}

}  // namespace

std::string_view pending_status_name(PendingStatus status) {
    switch (status) {
        case PendingStatus::Waiting: return "waiting";
        case PendingStatus::Approved: return "approved";
        case PendingStatus::Denied: return "denied";
        case PendingStatus::Expired: return "expired";
        case PendingStatus::Superseded: return "superseded";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so the compiler
    // can warn when a new status lacks a case.
    return "waiting";
}

// Goes through pending_status_name, so both directions share one spelling. The match is exact,
// case included, and an unknown name gives nullopt.
std::optional<PendingStatus> pending_status_from_name(std::string_view name) {
    for (auto s : {PendingStatus::Waiting, PendingStatus::Approved, PendingStatus::Denied, PendingStatus::Expired,
                   PendingStatus::Superseded})
        if (pending_status_name(s) == name) return s;
    return std::nullopt;
}

CoreState new_core_state() {
    unsigned char secret[32];
    random_bytes(secret, sizeof secret);
    unsigned char id[16];
    random_bytes(id, sizeof id);
    // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = lower_hex(id, sizeof id);
    CoreState state;
    state.secret = lower_hex(secret, sizeof secret);
    // Sixteen bytes give 32 digits, cut 8-4-4-4-12. Byte 6 starts at digit 12, so the version
    // opens the third group; byte 8 starts at digit 16 and opens the fourth.
    state.server_id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                      "-" + hex.substr(20);
    return state;
}

CoreState core_state_from_config(const json::Value& config) {
    // Starting from a complete new state means that a member missing or unusable below keeps its
    // fresh value. Each member is judged by itself, so one bad member does not spoil the others.
    CoreState state = new_core_state();
    if (!config.is_object()) return state;
    if (const auto* v = config.find("secret"); v && v->is_string() && !v->as_string().empty())
        state.secret = v->as_string();
    if (const auto* v = config.find("server_id"); v && v->is_string() && !v->as_string().empty())
        state.server_id = v->as_string();
    if (const auto* v = config.find("paired_devices")) {
        // The list is taken whole or not at all: if the conversion fails, no devices are taken
        // over.
        if (auto devices = json::from_value<std::vector<PairedDevice>>(*v)) state.paired_devices = std::move(*devices);
    }
    if (const auto* v = config.find("pending_pairing_request"); v && !v->is_null()) {
        if (auto request = json::from_value<PendingRequest>(*v)) state.pending_pairing_request = std::move(*request);
    }
    // A fraction such as 2.5, or an integer that as_u64 cannot give, leaves the length unset.
    if (const auto* v = config.find("pairing_window_seconds"); v && v->is_number() && v->as_number().is_integer()) {
        if (auto n = v->as_u64()) state.pairing_window_seconds = *n;
    }
    return state;
}

std::string encode_core_state(const CoreState& state) { return json::write_pretty(state); }

Result<CoreState> decode_core_state(std::string_view text) {
    auto state = json::read<CoreState>(text);
    if (!state) return fail(state.error().text());
    return std::move(*state);
}

Result<> save_pairing_state(const std::filesystem::path& path, const CoreState& state) {
    // Owner-only access matters because the text holds the secret and, at times, a request's
    // issued token.
    return write_file_atomically(path, encode_core_state(state), FileAccess::OwnerOnly);
}

Result<CoreState> load_core_state(const std::filesystem::path& path, const std::optional<json::Value>& config) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A missing file may show as an error code or as a file type, and both count. Other errors
    // must not lead here, since a new state would replace the secret and the paired devices.
    if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == std::filesystem::file_type::not_found)) {
        CoreState state = config ? core_state_from_config(*config) : new_core_state();
        // Nothing was there to read: what failed is making the file, and
        // what the user must mend is the folder.
        if (auto saved = save_pairing_state(path, state); !saved) {
            auto folder = path.parent_path();
            // A bare file name has an empty parent path; "." keeps the message from naming no
            // folder.
            if (folder.empty()) folder = ".";
            return std::unexpected(Error(
                fmt::format("cannot create it: the data folder {} cannot be written (the data folder is the "
                            "configuration file's folder; --config chooses another)",
                            folder.string()),
                {saved.error().message()}));
        }
        return state;
    }
    if (ec) return fail(ec.message());
    if (std::filesystem::is_directory(status)) return fail(std::strerror(EISDIR));
    auto text = read_state_file(path, kStateFileMaxBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // Text that does not decode is returned as an error and the file stays as it is, so a damaged
    // file does not silently become a new server identity.
    return decode_core_state(*text);
}

}  // namespace tessaline::pairing
