#pragma once
// Why a signature, digest or manifest check refused what it was given. The
// displayed text becomes the updater's last error and a failure record.

#include "update/semver.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessaline::update {

struct CheckError {
    enum class Kind : std::uint8_t { UnsupportedSchema, UnknownKey, BadSignature, Sha256Mismatch, SizeMismatch, Malformed, Io };

    Kind kind = Kind::Malformed;
    // UnknownKey: the key id; Sha256Mismatch: the expected digest; Malformed,
    // Io: the text.
    std::string text_a;
    // Sha256Mismatch: the digest computed.
    std::string text_b;
    // UnsupportedSchema: the schema found; SizeMismatch: expected and got.
    std::uint64_t number_a = 0;
    std::uint64_t number_b = 0;

    static CheckError unsupported_schema(std::uint32_t schema) { return {Kind::UnsupportedSchema, {}, {}, schema, 0}; }
    static CheckError unknown_key(std::string key_id) { return {Kind::UnknownKey, std::move(key_id), {}, 0, 0}; }
    static CheckError bad_signature() { return {Kind::BadSignature, {}, {}, 0, 0}; }
    static CheckError sha256_mismatch(std::string expected, std::string got) {
        return {Kind::Sha256Mismatch, std::move(expected), std::move(got), 0, 0};
    }
    static CheckError size_mismatch(std::uint64_t expected, std::uint64_t got) {
        return {Kind::SizeMismatch, {}, {}, expected, got};
    }
    static CheckError malformed(std::string text) { return {Kind::Malformed, std::move(text), {}, 0, 0}; }
    static CheckError io(std::string system_text) { return {Kind::Io, std::move(system_text), {}, 0, 0}; }

    std::string text() const;

    friend bool operator==(const CheckError&, const CheckError&) = default;
};

// The manifest schema this build reads.
inline constexpr std::uint32_t kManifestSchema = 1;

// A version text that parses, else Malformed "version {} is not semver".
std::expected<Version, CheckError> parse_version(std::string_view text);

}  // namespace tessaline::update
