#pragma once
// Semantic Versioning 2.0.0 texts and their order. The order goes one step
// past the standard: build metadata counts (no metadata ranks lowest), so
// 0.6.0+b1 is newer than 0.6.0 and a rebuild can be shipped as an update.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// The version of a text of the standard's grammar (no leading "v", no blanks,
// no leading zeros in numbers, numbers that fit 64 bits); none otherwise.
std::optional<Version> parse_semver(std::string_view text);

// The text of a version, as it was written.
std::string to_string(const Version& version);

}  // namespace tessaline::update
