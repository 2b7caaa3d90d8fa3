#pragma once
// The signed channel manifest: manifest.json and its detached Ed25519
// signature manifest.json.sig, the check of a fetched pair, and the choice of
// what this system should download from it.

#include "error.hpp"
#include "update/check_error.hpp"
#include "update/install_layout.hpp"
#include "update/release_platform.hpp"
#include "update/settings.hpp"

#include <tessaline/json/value.hpp>

#include <sodium/crypto_hash_sha512.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaline::update {

using TrustedKey = std::array<unsigned char, 32>;

// One component of a platform; members a later manifest adds travel along.
struct ComponentRelease {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string key_id;
    std::string signature;
    json::Object other;
    friend bool operator==(const ComponentRelease&, const ComponentRelease&) = default;
};

// Platform key -> component name -> release, every entry kept.
using PlatformMap = std::map<std::string, std::map<std::string, ComponentRelease>>;

struct Manifest {
    std::uint32_t schema = 0;
    Channel channel = Channel::Stable;
    std::string version;
    std::uint32_t protocol = 0;
    std::string published_at;
    std::map<std::string, std::string> notes;
    PlatformMap platforms;
};

// "{base}/v1/channels/{channel}/manifest.json", and the same with ".sig".
std::string manifest_url(std::string_view base, Channel channel);
std::string manifest_signature_url(std::string_view base, Channel channel);

// The Ed25519 check of a message against the trusted keys: the key whose
// SHA-256 id matches key_id (ASCII case ignored) alone decides; the signature
// must be padded standard base64 of 64 bytes, verified in the strict form
// (canonical S, no small-order point or key).
std::expected<void, CheckError> verify_signature(std::span<const TrustedKey> keys, std::string_view key_id,
                                                 std::string_view signature, std::string_view message);

// The same check over a message fed in pieces, so a component file of any
// size is checked without ever being held whole. The key and the signature
// text are looked at up front; their failure is what finish() gives.
class SignatureCheck {
public:
    SignatureCheck(std::span<const TrustedKey> keys, std::string_view key_id, std::string_view signature);
    void update(std::string_view bytes);
    std::expected<void, CheckError> finish();

private:
    std::optional<CheckError> refused_;
    TrustedKey key_{};
    std::array<unsigned char, 64> signature_{};
    crypto_hash_sha512_state hash_{};  // of R || key || message
};

// The whole check of a fetched pair: signature first, then the schema alone,
// then the manifest and every component version of every platform.
std::expected<Manifest, CheckError> parse_signed_manifest(std::string_view manifest_bytes, std::string_view signature_bytes,
                                                          std::span<const TrustedKey> keys);

// Writes manifest.json and manifest.json.sig into folder (made with its
// parents), each exactly as fetched.
Result<> save_manifest_pair(const std::filesystem::path& folder, std::string_view manifest_bytes,
                            std::string_view signature_bytes);

const ComponentRelease* find_component_release(const PlatformMap& platforms, ReleasePlatform platform, ComponentKind kind);

// What a manifest offers this system.
struct AvailableUpdate {
    std::string version;
    std::string published_at;
    std::vector<std::pair<ComponentKind, ComponentRelease>> components;  // kind order
    std::map<std::string, std::string> notes;
    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

// The components of the platform whose release ranks above the installed
// version, in the order of installed (installer and kinds without a release
// skipped); the check error of a version that does not parse.
std::expected<std::vector<std::pair<ComponentKind, ComponentRelease>>, CheckError> needed_components(
    const Manifest& manifest, ReleasePlatform platform, const ComponentVersions& installed);

// Nothing when the manifest's version is not newer than the install's or no
// component of this platform is newer; an error text on a channel mismatch or
// a version that is no version.
std::expected<std::optional<AvailableUpdate>, std::string> select_update(const Manifest& manifest, ReleasePlatform platform,
                                                                         const InstalledState& installed, Channel channel);

// The key id of a key: its SHA-256 as 64 lower-case hex digits.
std::string key_id_of(const TrustedKey& key);
// A key written as 64 hex digits.
std::optional<TrustedKey> parse_trusted_key(std::string_view hex);

}  // namespace tessaline::update
