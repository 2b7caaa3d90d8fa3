#pragma once
// The hand-over record between the running core and the apply step, and its
// file form: pretty JSON in member order, durations in whole milliseconds,
// written whole so that a reader never sees half a plan.

#include "error.hpp"
#include "update/update_platform.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::update {

struct LinkSwitch {
    std::filesystem::path link;
    std::filesystem::path from;
    std::filesystem::path to;
    friend bool operator==(const LinkSwitch&, const LinkSwitch&) = default;
};

// An installed folder replaced whole: installed moves to previous, staged to
// installed.
struct BundleSwap {
    std::filesystem::path installed;
    std::filesystem::path staged;
    std::filesystem::path previous;
    friend bool operator==(const BundleSwap&, const BundleSwap&) = default;
};

// What the apply step switches: the bundle first, then the links.
struct Switch {
    std::vector<LinkSwitch> links;
    std::optional<BundleSwap> bundle;
    friend bool operator==(const Switch&, const Switch&) = default;
};

struct ApplyTimings {
    std::chrono::milliseconds stop_within{60'000};
    std::chrono::milliseconds healthy_within{60'000};
    std::chrono::milliseconds stable_for{60'000};
    std::chrono::milliseconds poll_every{1'000};
    friend bool operator==(const ApplyTimings&, const ApplyTimings&) = default;
};

struct Plan {
    std::string from_version;
    std::string to_version;
    std::string expected_core_version;
    Switch switch_;  // "switch"
    Strategy strategy;
    std::uint32_t pid = 0;
    std::uint16_t health_port = 0;
    std::filesystem::path settings_file;
    std::optional<std::filesystem::path> log_file;
    ApplyTimings timings;
    friend bool operator==(const Plan&, const Plan&) = default;
};

// The file text; "path contains invalid UTF-8 characters" for a path that
// is no UTF-8 text.
Result<std::string> plan_text(const Plan& plan);
// Serialises first, then writes through the atomic writer: an invalid plan
// leaves any earlier file as it was.
Result<> write_plan(const Plan& plan, const std::filesystem::path& path);

}  // namespace tessaline::update
