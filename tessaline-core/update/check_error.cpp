/*
 * Turns a CheckError into the one line of text shown for it, taking from the generic text and
 * number fields those that its kind fills, and wraps the semver parser so that an unreadable
 * version becomes such an error too.
 */
#include "update/check_error.hpp"

#include <fmt/format.h>

namespace tessaline::update {

std::string CheckError::text() const {
    switch (kind) {
        case Kind::UnsupportedSchema:
            return fmt::format("unsupported manifest schema {} (this build reads {})", number_a, kManifestSchema);
        case Kind::UnknownKey: return fmt::format("signed by unknown key {}", text_a);
        case Kind::BadSignature: return "bad signature";
        case Kind::Sha256Mismatch: return fmt::format("sha256 mismatch: expected {}, got {}", text_a, text_b);
        case Kind::SizeMismatch: return fmt::format("size mismatch: expected {} bytes, got {}", number_a, number_b);
        case Kind::Malformed: return fmt::format("malformed: {}", text_a);
        case Kind::Io: return text_a;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return text_a;
}

std::expected<Version, CheckError> parse_version(std::string_view text) {
    auto version = parse_semver(text);
    if (!version) return std::unexpected(CheckError::malformed(fmt::format("version {} is not semver", text)));
    return *version;
}

}  // namespace tessaline::update
