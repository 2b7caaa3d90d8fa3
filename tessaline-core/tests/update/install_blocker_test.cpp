/*
 * Checks the decision whether a machine's status answer holds an install back, and the log text of
 * an update's outcome. Each table row feeds one JSON answer to install_blocker at the fixed time
 * kNow and compares the code of the first blocker found. Separate tests cover the time at which a
 * quiet period ends and the escaping of version texts.
 */
#include "update/install_blocker.hpp"
#include "update/outcome.hpp"

#include "time_text.hpp"

#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace tessaline::update {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

struct BlockerCase {
    const char* name;
    const char* answer;  // JSON, or null for no answer
    bool quiet;          // a ten-minute quiet period
    const char* expected;  // code, or "" for none
};
class Blocker : public ::testing::TestWithParam<BlockerCase> {};

TEST_P(Blocker, FirstTestThatHoldsDecides) {
    // Stays empty for a null answer, which is a different input from the JSON text null; both must
    // give driver-unavailable.
    std::optional<json::Value> answer;
    if (GetParam().answer) answer = *json::parse(GetParam().answer);
    auto verdict = install_blocker(answer, kNow, GetParam().quiet ? std::optional(std::chrono::milliseconds(10min)) : std::nullopt);
    EXPECT_EQ(verdict ? std::string(blocker_code(verdict->blocker)) : "", GetParam().expected);
}

// Holds the fields without braces, so a row can close the object or append another field by
// joining string literals.
#define OK R"("status": "ok", "jobActive": false, "machineIdle": true)"
// The order is status, job, idle, manual activity, and a missing or mistyped field blocks.
// Activity at 23:50 plus ten minutes is exactly kNow, which no longer blocks.
INSTANTIATE_TEST_SUITE_P(
    Updates, Blocker,
    ::testing::Values(
        BlockerCase{"no_answer", nullptr, true, "driver-unavailable"},
        BlockerCase{"null", "null", true, "driver-unavailable"}, BlockerCase{"array", "[]", true, "driver-unavailable"},
        BlockerCase{"upper_ok", R"({"status": "OK"})", true, "driver-unavailable"},
        BlockerCase{"job_missing", R"({"status": "ok"})", true, "job-active"},
        BlockerCase{"job_text", R"({"status": "ok", "jobActive": "false"})", true, "job-active"},
        BlockerCase{"job_before_idle", R"({"status": "ok", "jobActive": true, "machineIdle": false})", true, "job-active"},
        BlockerCase{"idle_missing", R"({"status": "ok", "jobActive": false})", true, "machine-busy"},
        BlockerCase{"clear", "{" OK "}", true, ""},
        BlockerCase{"manual_null", "{" OK R"(, "lastManualActivityAt": null})", true, ""},
        BlockerCase{"manual_number", "{" OK R"(, "lastManualActivityAt": 5})", true, "machine-busy"},
        BlockerCase{"manual_word", "{" OK R"(, "lastManualActivityAt": "yesterday"})", true, "machine-busy"},
        BlockerCase{"five_minutes_ago", "{" OK R"(, "lastManualActivityAt": "2025-12-31T23:55:00.000Z"})", true,
                    "recent-manual-activity"},
        BlockerCase{"exactly_ten_ago", "{" OK R"(, "lastManualActivityAt": "2025-12-31T23:50:00.000Z"})", true, ""},
        BlockerCase{"no_quiet_period", "{" OK R"(, "lastManualActivityAt": "2025-12-31T23:59:59.000Z"})", false, ""},
        BlockerCase{"far_future", "{" OK R"(, "lastManualActivityAt": "9999-12-31T23:59:59.999Z"})", true,
                    "recent-manual-activity"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef OK

TEST(Blocker, TheQuietDeadlineSaturates) {
    auto answer = json::parse(R"({"status": "ok", "jobActive": false, "machineIdle": true, "lastManualActivityAt": "2025-12-31T23:55:00.000Z"})");
    // Adding the largest duration to the activity time would overflow, so the deadline stops at
    // the largest 64-bit value.
    auto verdict = install_blocker(*answer, kNow, std::chrono::milliseconds::max());
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->blocker, InstallBlocker::RecentManualActivity);
    EXPECT_EQ(verdict->until_ms, std::numeric_limits<std::int64_t>::max());
    auto five = install_blocker(*answer, kNow, std::chrono::milliseconds(10min));
    // 23:55 plus ten minutes is 00:05, five minutes or 300,000 ms after kNow.
    EXPECT_EQ(five->until_ms, kNow + 5 * 60'000);
    EXPECT_EQ(blocker_message(InstallBlocker::MachineBusy), "the machine is moving or its spindle or laser is on");
}

TEST(Outcome, LogFormEscapesTheVersions) {
    EXPECT_EQ(outcome_text({UpdateOutcome::Kind::Installed, "0.6.0", "0.6.1"}), R"(Installed { from: "0.6.0", to: "0.6.1" })");
    EXPECT_EQ(outcome_text({UpdateOutcome::Kind::RolledBack, "a\"b\\", "x\ny\x01"}),
              R"(RolledBack { from: "a\"b\\", to: "x\ny\u{1}" })");
}

}  // namespace
}  // namespace tessaline::update
