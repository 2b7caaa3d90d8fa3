/*
 * Turns downloaded manifest bytes into a decision about what to update. The detached signature is
 * checked over the raw bytes first; then the JSON is read, its schema and versions are checked,
 * and the result is compared with the installed versions to pick the components to fetch.
 * Signature checking is incremental: the constructor picks the key and decodes the signature,
 * update takes the message in pieces, and finish gives the verdict, including a refusal already
 * settled in the constructor. The functions that judge input report failure through their return
 * values.
 */
#include "update/manifest.hpp"

#include "byte_text.hpp"

#include "update/settings_json.hpp"

#include <tessaline/json/record.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace tessaline::update {

inline auto json_record(json::tag<ComponentRelease>) {
    return json::Record<ComponentRelease>("ComponentRelease")
        .field("version", &ComponentRelease::version)
        .field("url", &ComponentRelease::url)
        .field("sha256", &ComponentRelease::sha256)
        .field("size", &ComponentRelease::size)
        .field("key_id", &ComponentRelease::key_id)
        .field("signature", &ComponentRelease::signature)
        .rest(&ComponentRelease::other);
}

inline auto json_record(json::tag<Manifest>) {
    return json::Record<Manifest>("Manifest")
        .field("schema", &Manifest::schema)
        .field("channel", &Manifest::channel)
        .field("version", &Manifest::version)
        .field("protocol", &Manifest::protocol)
        .field("published_at", &Manifest::published_at)
        .field("notes", &Manifest::notes, json::defaulted)
        .field("platforms", &Manifest::platforms);
}

namespace {

struct Signed {
    std::string key_id;
    std::string signature;
};
inline auto json_record(json::tag<Signed>) {
    return json::Record<Signed>("Signed").field("key_id", &Signed::key_id).field("signature", &Signed::signature);
}

// Reads just the schema number, so a manifest of another schema is reported as unsupported even
// when its other members no longer fit the Manifest record.
struct Header {
    std::uint32_t schema = 0;
};
inline auto json_record(json::tag<Header>) { return json::Record<Header>("Header").field("schema", &Header::schema); }

// The function-local static runs sodium_init once per process, and C++ makes that first run
// thread-safe, so callers can invoke this freely before using the library.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::unexpected<CheckError> not_semver(std::string_view text) {
    return std::unexpected(CheckError::malformed(fmt::format("version {} is not semver", text)));
}

}  // namespace

std::string manifest_url(std::string_view base, Channel channel) {
    return fmt::format("{}/v1/channels/{}/manifest.json", base, channel_text(channel));
}

std::string manifest_signature_url(std::string_view base, Channel channel) { return manifest_url(base, channel) + ".sig"; }

// The id is the SHA-256 of the raw key bytes as 64 lowercase hex digits, so it follows from the
// key and needs no separate storage.
std::string key_id_of(const TrustedKey& key) {
    ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key.data(), key.size());
    return lower_hex(digest, sizeof digest);
}

std::optional<TrustedKey> parse_trusted_key(std::string_view hex) {
    ensure_sodium();
    TrustedKey key{};
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, sodium_hex2bin can stop at a non-hex character and still
    // return 0. The checks on length and end catch that: 62 good digits followed by "zz" give 31
    // bytes and are refused. No separators are skipped either, as the ignore list is null.
    if (hex.size() != 64 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
        length != key.size() || end != hex.data() + hex.size()) {
        return std::nullopt;
    }
    return key;
}

// A constructor cannot return an error, so the first problem found is kept in refused_ and handed
// out by finish. An unknown key id is reported ahead of a bad key or an undecodable signature.
SignatureCheck::SignatureCheck(std::span<const TrustedKey> keys, std::string_view key_id, std::string_view signature) {
    ensure_sodium();
    const TrustedKey* matched = nullptr;
    for (const auto& key : keys) {
        if (equal_ignoring_ascii_case(key_id_of(key), key_id)) {
            matched = &key;
            break;
        }
    }
    if (matched == nullptr) {
        refused_ = CheckError::unknown_key(std::string(key_id));
        return;
    }
    key_ = *matched;

    // A key that does not decode to a point of the curve is the build's
    // fault, not the signer's; a small-order key decodes and fails below.
    unsigned char sum[crypto_core_ed25519_BYTES];
    // The sum itself is never used; the addition serves to make libsodium decode the key.
    if (crypto_core_ed25519_add(sum, key_.data(), key_.data()) != 0) {
        refused_ = CheckError::malformed("trusted key is invalid");
        return;
    }

    std::size_t length = 0;
    const char* end = nullptr;
    // Padded standard base64 is required: the 64 signature bytes take 88 characters, the last two
    // being "==". As with the hex key, the end pointer must reach the end of the text, so trailing
    // characters are refused.
    if (sodium_base642bin(signature_.data(), signature_.size(), signature.data(), signature.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != signature.data() + signature.size() || length != signature_.size()) {
        refused_ = CheckError::bad_signature();
        return;
    }
    // Ed25519 hashes R (the first 32 signature bytes), then the public key, then the message.
    // Feeding the first two here lets update append message pieces in order without holding them.
    crypto_hash_sha512_init(&hash_);
    crypto_hash_sha512_update(&hash_, signature_.data(), 32);
    crypto_hash_sha512_update(&hash_, key_.data(), key_.size());
}

void SignatureCheck::update(std::string_view bytes) {
    if (refused_) return;
    crypto_hash_sha512_update(&hash_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ed25519 verification split open, since libsodium verifies only a message
// it holds whole: [S]B - [h]A must encode exactly as R, with h the reduced
// SHA-512 of R || A || message. It answers as crypto_sign_verify_detached
// does: S must be canonical, R and the key must not be of small order, and
// R must be canonical (the computed point is compared by its encoding).
std::expected<void, CheckError> SignatureCheck::finish() {
    // Call this once, after the last update: finalising ends the hash state, so a second call
    // would not repeat the answer.
    if (refused_) return std::unexpected(*refused_);
    const unsigned char* r = signature_.data();
    const unsigned char* s = signature_.data() + 32;

    // The reduction takes 64 bytes, so S is padded with zeros at its high, little-endian end. S is
    // canonical exactly when reducing it modulo the group order L changes nothing: S = L + 5
    // reduces to 5, differs from the input and is refused.
    unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES]{};
    std::copy(s, s + 32, wide);
    unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    bool canonical_s = sodium_memcmp(reduced, s, 32) == 0;

    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&hash_, digest);
    unsigned char h[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(h, digest);

    // These are filled in turn by the && chain below, which stops at the first failure, so the
    // subtraction never reads an unset point. The noclamp variants are needed because clamping
    // would alter the bits of S and h and break the equation.
    unsigned char sb[crypto_core_ed25519_BYTES];
    unsigned char ha[crypto_core_ed25519_BYTES];
    unsigned char check[crypto_core_ed25519_BYTES];
    // is_valid_point refuses a small-order or non-canonical R; the
    // multiplication refuses a small-order or non-canonical key.
    bool verified = canonical_s && crypto_core_ed25519_is_valid_point(r) == 1 &&
                    crypto_scalarmult_ed25519_base_noclamp(sb, s) == 0 &&
                    crypto_scalarmult_ed25519_noclamp(ha, h, key_.data()) == 0 &&
                    crypto_core_ed25519_sub(check, sb, ha) == 0 && sodium_memcmp(check, r, 32) == 0;
    if (!verified) return std::unexpected(CheckError::bad_signature());
    return {};
}

std::expected<void, CheckError> verify_signature(std::span<const TrustedKey> keys, std::string_view key_id,
                                                 std::string_view signature, std::string_view message) {
    SignatureCheck check(keys, key_id, signature);
    check.update(message);
    return check.finish();
}

std::expected<Manifest, CheckError> parse_signed_manifest(std::string_view manifest_bytes, std::string_view signature_bytes,
                                                          std::span<const TrustedKey> keys) {
    auto sig = json::read<Signed>(signature_bytes);
    if (!sig) return std::unexpected(CheckError::malformed(fmt::format("manifest signature: {}", sig.error().text())));
    // The signature covers the exact bytes received, so they are verified before any of the
    // manifest's JSON is parsed; text parsed and written out again could differ.
    if (auto verified = verify_signature(keys, sig->key_id, sig->signature, manifest_bytes); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    auto header = json::read<Header>(manifest_bytes);
    if (!header) return std::unexpected(CheckError::malformed(fmt::format("manifest: {}", header.error().text())));
    if (header->schema != kManifestSchema) return std::unexpected(CheckError::unsupported_schema(header->schema));
    auto manifest = json::read<Manifest>(manifest_bytes);
    if (!manifest) return std::unexpected(CheckError::malformed(fmt::format("manifest: {}", manifest.error().text())));
    // Checking every version here, for all platforms and not just the running one, means one bad
    // version text rejects the whole manifest.
    if (!parse_semver(manifest->version)) return not_semver(manifest->version);
    for (const auto& [platform, components] : manifest->platforms) {
        for (const auto& [name, release] : components) {
            if (!parse_semver(release.version)) return not_semver(release.version);
        }
    }
    return std::move(*manifest);
}

// Stores the bytes as received, since the signature would not match re-encoded JSON. A folder that
// already exists is no error, and the signature is written only once the manifest has been.
Result<> save_manifest_pair(const std::filesystem::path& folder, std::string_view manifest_bytes,
                            std::string_view signature_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    if (auto written = write_plain_file(folder / "manifest.json", manifest_bytes); !written) return written;
    return write_plain_file(folder / "manifest.json.sig", signature_bytes);
}

// Gives null when either the platform or the component is absent. The pointer refers into the
// given map, so it must not outlive the map or that entry.
const ComponentRelease* find_component_release(const PlatformMap& platforms, ReleasePlatform platform, ComponentKind kind) {
    auto found = platforms.find(std::string(release_platform_key(platform)));
    if (found == platforms.end()) return nullptr;
    auto component = found->second.find(std::string(component_kind_text(kind)));
    return component == found->second.end() ? nullptr : &component->second;
}

// Walks the installed components, not the manifest's, so a component that is offered but not
// installed is never added. One version that does not parse on either side fails the whole call.
std::expected<std::vector<std::pair<ComponentKind, ComponentRelease>>, CheckError> needed_components(
    const Manifest& manifest, ReleasePlatform platform, const ComponentVersions& installed) {
    std::vector<std::pair<ComponentKind, ComponentRelease>> needed;
    for (const auto& [kind, version] : installed) {
        if (kind == ComponentKind::Installer) continue;
        const auto* release = find_component_release(manifest.platforms, platform, kind);
        if (release == nullptr) continue;
        auto newer = parse_version(release->version);
        if (!newer) return std::unexpected(std::move(newer.error()));
        auto have = parse_version(version);
        if (!have) return std::unexpected(std::move(have.error()));
        // Strictly newer: with 1.2.0 installed, 1.3.0 is taken, while 1.2.0 and 1.1.0 are passed
        // over.
        if (*newer > *have) needed.emplace_back(kind, *release);
    }
    return needed;
}

// There are three outcomes: an error text, an empty optional when there is nothing to do, or the
// update with its components.
std::expected<std::optional<AvailableUpdate>, std::string> select_update(const Manifest& manifest, ReleasePlatform platform,
                                                                         const InstalledState& installed, Channel channel) {
    // A valid signature does not show that the manifest belongs to the requested channel, so the
    // channel it names itself must agree.
    if (manifest.channel != channel) {
        return std::unexpected(
            fmt::format("the {} manifest says it is {}", channel_text(channel), channel_text(manifest.channel)));
    }
    auto offered = parse_version(manifest.version);
    if (!offered) return std::unexpected(offered.error().text());
    auto running = parse_version(installed.version);
    if (!running) return std::unexpected(running.error().text());
    if (!(*offered > *running)) return std::optional<AvailableUpdate>();

    auto needed = needed_components(manifest, platform, installed.components);
    if (!needed) return std::unexpected(needed.error().text());
    // A higher manifest version alone is no update: going from 1.2.0 to 1.3.0 with no installed
    // component behind its release yields none.
    if (needed->empty()) return std::optional<AvailableUpdate>();
    AvailableUpdate update{manifest.version, manifest.published_at, std::move(*needed), manifest.notes};
    return std::optional<AvailableUpdate>(std::move(update));
}

}  // namespace tessaline::update
