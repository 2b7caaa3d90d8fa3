#pragma once
// Why the machine may not be disturbed by an install now, decided from the
// machine side's health answer (the driver's /api/health or the native
// machine service's summary). No answer never counts as permission.

#include <tessaline/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline::update {

// The same four words as the hub's busy reasons.
enum class InstallBlocker : std::uint8_t { DriverUnavailable, JobActive, MachineBusy, RecentManualActivity };
using BusyReason = InstallBlocker;

// "driver-unavailable", ...
std::string_view blocker_code(InstallBlocker blocker);
// "the machine driver is not answering", ...
std::string_view blocker_message(InstallBlocker blocker);

struct BlockerVerdict {
    InstallBlocker blocker;
    // For recent-manual-activity: the Unix milliseconds until which it holds.
    std::optional<std::int64_t> until_ms;
    friend bool operator==(const BlockerVerdict&, const BlockerVerdict&) = default;
};

// The first blocker that holds, or none. Without a quiet period recent manual
// activity blocks nothing; the quiet deadline saturates instead of wrapping.
std::optional<BlockerVerdict> install_blocker(const std::optional<json::Value>& answer, std::int64_t now_ms,
                                              std::optional<std::chrono::milliseconds> quiet);

}  // namespace tessaline::update
