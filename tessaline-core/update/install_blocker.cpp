/*
 * Walks the health answer field by field, in a fixed order, and stops at the first one that gives
 * a reason to wait. In the status, job and idle checks a missing or mistyped field blocks just as
 * a bad value does, so an incomplete answer never lets an install through. The current time and
 * the quiet period come from the caller and no state is kept. A verdict's code and message are
 * looked up by its enum value.
 */
#include "update/install_blocker.hpp"

#include "time_text.hpp"

#include <array>
#include <limits>

namespace tessaline::update {
namespace {

struct BlockerText {
    std::string_view code;
    std::string_view message;
};

// Indexed by the numeric value of InstallBlocker, so the rows must stay in the order of the
// enumerators; a new enumerator needs its row at the same position.
constexpr std::array<BlockerText, 4> kBlockers = {{
    {"driver-unavailable", "the machine driver is not answering"},
    {"job-active", "a job is running or paused"},
    {"machine-busy", "the machine is moving or its spindle or laser is on"},
    {"recent-manual-activity", "the machine was used by hand moments ago"},
}};

const json::Value* member(const json::Value& answer, std::string_view name) {
    const auto* object = answer.if_object();
    if (object == nullptr) return nullptr;
    auto found = object->find(name);
    return found == object->end() ? nullptr : &found->second;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum of two signed numbers overflows only when both have the same sign, so the sign of b
    // alone tells which limit to return.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

std::string_view blocker_code(InstallBlocker blocker) { return kBlockers[static_cast<std::size_t>(blocker)].code; }
std::string_view blocker_message(InstallBlocker blocker) { return kBlockers[static_cast<std::size_t>(blocker)].message; }

std::optional<BlockerVerdict> install_blocker(const std::optional<json::Value>& answer, std::int64_t now_ms,
                                              std::optional<std::chrono::milliseconds> quiet) {
    if (!answer) return BlockerVerdict{InstallBlocker::DriverUnavailable, std::nullopt};
    const auto* status = member(*answer, "status");
    if (status == nullptr || !status->is_string() || status->as_string() != "ok") {
        return BlockerVerdict{InstallBlocker::DriverUnavailable, std::nullopt};
    }
    const auto* job = member(*answer, "jobActive");
    if (job == nullptr || !job->is_bool() || job->as_bool()) return BlockerVerdict{InstallBlocker::JobActive, std::nullopt};
    const auto* idle = member(*answer, "machineIdle");
    if (idle == nullptr || !idle->is_bool() || !idle->as_bool()) {
        return BlockerVerdict{InstallBlocker::MachineBusy, std::nullopt};
    }
    // A missing or null time means no manual activity is known and blocks nothing. A value that is
    // present but not a readable timestamp blocks as machine-busy, even when no quiet period was
    // given.
    const auto* manual = member(*answer, "lastManualActivityAt");
    if (manual == nullptr || manual->is_null()) return std::nullopt;
    if (!manual->is_string()) return BlockerVerdict{InstallBlocker::MachineBusy, std::nullopt};
    auto at = parse_timestamp_ms(manual->as_string());
    if (!at) return BlockerVerdict{InstallBlocker::MachineBusy, std::nullopt};
    if (!quiet) return std::nullopt;
    auto deadline = saturating_add(*at, static_cast<std::int64_t>(quiet->count()));
    // The deadline itself is already free: activity at 1000000 with a quiet period of 60000 blocks
    // at 1059999 and no longer at 1060000.
    if (now_ms < deadline) return BlockerVerdict{InstallBlocker::RecentManualActivity, deadline};
    return std::nullopt;
}

}  // namespace tessaline::update
