/*
 * A Publisher makes its key pair when it is constructed, and release() and signature_document()
 * both sign through signature(), which base64-encodes a detached signature. An updater under test
 * has to be given the same object's key as trusted, since each Publisher has a key of its own. The
 * last block brings these helpers and the temp-dir ones into the namespace the tests live in.
 */
#pragma once
// Signs component files and manifests as the update server's publisher
// would, with an Ed25519 key made for the test; and what the tests that
// publish to an updater share besides.

#include "update/manifest.hpp"

#include "tests/update/recording_platform.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessaline::update::test_support {

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating NUL, which must not stay in the string. A 64-byte
    // signature needs 89 bytes of room and leaves 88 characters.
    out.resize(out.size() - 1);
    return out;
}

struct Publisher {
    TrustedKey key{};
    unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
    Publisher() {
        // A repeated sodium_init returns 1, so just a negative result is a failure and several
        // Publishers can exist in one process.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(key.data(), secret);
    }
    std::string signature(std::string_view bytes) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret);
        return base64(sig);
    }
    ComponentRelease release(std::string version, std::string_view bytes) const {
        ComponentRelease r;
        r.version = std::move(version);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        for (auto b : digest) r.sha256 += fmt::format("{:02x}", b);
        r.size = bytes.size();
        r.key_id = key_id_of(key);
        r.signature = signature(bytes);
        return r;
    }
    // The manifest.json.sig of a manifest text.
    std::string signature_document(std::string_view manifest) const {
        // The signature covers the exact bytes of the text, so the manifest must be served
        // unchanged, whitespace included.
        return fmt::format(R"({{"key_id": "{}", "signature": "{}"}})", key_id_of(key), signature(manifest));
    }
};

}  // namespace tessaline::update::test_support

namespace tessaline::update {

using namespace std::chrono_literals;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using test_support::Publisher;
using test_support::RecordingPlatform;

inline constexpr std::int64_t kNoon = 1'767'268'800'000;  // 2026-01-01T12:00:00.000Z

}  // namespace tessaline::update
