/*
 * Checks how run-time estimates are prepared and written: controller settings become planner
 * settings, override percentages become factors, seconds become whole milliseconds, and the
 * results go into a status object. The largest part follows remaining_time, which takes an
 * estimate with running totals per line and a LineTracking that it updates in place. Calls on one
 * tracking therefore build on each other: an early call gives the clock a starting point, and
 * later ones add running time and move the furthest line on. Tests that need a fresh run make a
 * new tracking first.
 */
#include "native/hub/run_estimate.hpp"

#include <gtest/gtest.h>

#include <tessaline/json/writer.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace tessaline::hub {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(PlannerSettingsFromController, TakesAcceptedSettingsAndKeepsDefaultsForTheRest) {
    const PlannerSettings defaults;
    // The port is closed here, so the 57600 passed in is not taken and the baud rate stays at
    // 115200.
    EXPECT_EQ(planner_settings_from_controller({}, false, 57600), defaults);
    EXPECT_EQ(defaults.baud_rate, 115200);

    // A setting is taken if it is a plain number its member can use. The rates "0" and "-5" leave
    // 500 in place, and "abc" and the exponent form "1e3" leave 10. Zero is judged per setting:
    // $11 accepts it as a junction deviation, while $12 keeps the arc tolerance at 0.002.
    const cnc::controller::SettingsMap settings = {
        {"$110", "0"},     {"$111", "3000.000"}, {"$112", "-5"},  {"$120", "abc"}, {"$121", "250"},
        {"$122", "1e3"},   {"$11", "0"},         {"$12", "0.000"}, {"$32", "1"},
    };
    const auto planner = planner_settings_from_controller(settings, true, 57600);
    EXPECT_EQ(planner.max_rate, (job::Point3{500, 3000, 500}));
    EXPECT_EQ(planner.acceleration, (job::Point3{10, 250, 10}));
    EXPECT_EQ(planner.junction_deviation, 0);
    EXPECT_EQ(planner.arc_tolerance, 0.002);
    EXPECT_EQ(planner.planner_blocks, 15u);
    EXPECT_EQ(planner.baud_rate, 57600);
    EXPECT_TRUE(planner.laser_mode);
}

// Each row gives one setting and expects the other members at their defaults. The text for $32 is
// compared as a number, so "1.0" turns laser mode on, but 2 does not. A baud rate of 0 falls back
// to 115200 even with the port open.
TEST(PlannerSettingsFromController, ReadsTheEdgesOfEachSetting) {
    const struct Case {
        const char* name;
        cnc::controller::SettingsMap settings;
        bool port_open;
        std::uint32_t baud;
        double junction;
        bool laser;
        double baud_rate;
    } cases[] = {
        {"negative junction deviation", {{"$11", "-0.01"}}, true, 0, 0.01, false, 115200},
        {"blank junction deviation", {{"$11", " "}}, true, 9600, 0.01, false, 9600},
        {"laser mode 0", {{"$32", "0"}}, true, 9600, 0.01, false, 9600},
        {"laser mode 1.0", {{"$32", "1.0"}}, false, 9600, 0.01, true, 115200},
        {"laser mode 2", {{"$32", "2"}}, true, 9600, 0.01, false, 9600},
    };
    for (const auto& c : cases) {
        const auto planner = planner_settings_from_controller(c.settings, c.port_open, c.baud);
        EXPECT_EQ(planner.junction_deviation, c.junction) << c.name;
        EXPECT_EQ(planner.laser_mode, c.laser) << c.name;
        EXPECT_EQ(planner.baud_rate, c.baud_rate) << c.name;
    }
}

// Percentages are divided by 100, so 150 gives 1.5. A third value, such as the 80 here, does not
// affect the result, and a list that is too short leaves the missing factor at 1.
TEST(OverrideFactors, CountMissingAndUnusablePercentagesAs100) {
    EXPECT_EQ(override_factors(std::nullopt), (OverrideFactors{1, 1}));
    EXPECT_EQ(override_factors(std::vector<double>{150, 50, 80}), (OverrideFactors{1.5, 0.5}));
    EXPECT_EQ(override_factors(std::vector<double>{120}), (OverrideFactors{1.2, 1}));
    // Zero and negative percentages must not get through: the time of a move grows as its factor
    // shrinks, so a factor of 0 would leave no finite time.
    EXPECT_EQ(override_factors(std::vector<double>{0, -25, 100}), (OverrideFactors{1, 1}));
    EXPECT_EQ(override_factors(std::vector<double>{kNan, kInf}), (OverrideFactors{1, 1}));
}

// The result is unsigned, so -0.0005 s, which is half a millisecond below zero, must end at 0 and
// not wrap round. At the top, 2e16 s is 2e19 ms, above 2^64 (about 1.8e19), and is held at the
// maximum, while 2^53 s still fits exactly.
TEST(WholeMilliseconds, RoundsHalvesAwayFromZeroAndSaturates) {
    const struct Case {
        const char* name;
        double seconds;
        std::uint64_t ms;
    } cases[] = {
        {"a half rounds up", 0.0005, 1},
        {"below a half rounds down", 0.0004, 0},
        {"whole", 12.345, 12345},
        {"negative", -1.5, 0},
        {"a negative half", -0.0005, 0},
        {"NaN", kNan, 0},
        {"infinity", kInf, std::numeric_limits<std::uint64_t>::max()},
        {"beyond 2^64 ms", 2e16, std::numeric_limits<std::uint64_t>::max()},
        {"large but in range", 9007199254740992.0, 9007199254740992000u},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_milliseconds(c.seconds), c.ms) << c.name;
}

std::string text(const json::Value& value) { return json::write_value(value); }

// The fraction is rounded, not cut: 0.1235 gives 0.124 and 0.9996 gives 1, written without
// decimals. JSON has no NaN or infinity, so both become null.
TEST(ProgressValue, KeepsThreeDecimals) {
    const struct Case {
        double fraction;
        const char* text;
    } cases[] = {
        {0.12345, "0.123"}, {0.1235, "0.124"}, {0.9996, "1"}, {0, "0"}, {1, "1"}, {kNan, "null"}, {kInf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(progress_value(c.fraction)), c.text) << c.fraction;
}

TEST(EstimateMembersJson, WritesTheMembersThatAreKnown) {
    job::Estimate estimate;
    // The three parts add up to 12.0005 s, which rounds to 12001 ms. Rounding each part first
    // would give 10000 + 2000 + 0 = 12000, so the sum has to be made before the rounding.
    estimate.feed_seconds = 10.0004;
    estimate.rapid_seconds = 2;
    estimate.other_seconds = 0.0001;

    // The same status object goes through the next four calls, so each expected text also shows
    // what the earlier calls left behind.
    json::Value status = json::Object{{"estimatedTime", 1}, {"name", "part.nc"}};
    estimate_members_json(nullptr, std::nullopt, status);
    EXPECT_EQ(text(status), R"({"estimatedTime":1,"name":"part.nc"})");

    estimate_members_json(&estimate, std::nullopt, status);
    EXPECT_EQ(text(status), R"({"estimatedTime":12001,"name":"part.nc"})");

    estimate_members_json(&estimate, LiveEstimate{61.2345, 0.12345}, status);
    EXPECT_EQ(text(status), R"({"estimatedTime":12001,"name":"part.nc","progress":0.123,"remainingTime":61235})");

    // Without an estimate the earlier 12001 stays. NaN is treated by member: progress becomes
    // null, while the remaining time becomes 0, as whole_milliseconds gives for NaN.
    estimate_members_json(nullptr, LiveEstimate{kNan, kNan}, status);
    EXPECT_EQ(text(status), R"({"estimatedTime":12001,"name":"part.nc","progress":null,"remainingTime":0})");

    // A value that is not an object has no place for members and must come back unchanged.
    json::Value not_object = json::Array{};
    estimate_members_json(&estimate, LiveEstimate{1, 1}, not_object);
    EXPECT_EQ(text(not_object), "[]");
}

// Lines 1 to 10, each 1 s of feed, 1 s of rapid and 1 s of the rest.
job::Estimate ten_lines() {
    job::Estimate estimate;
    for (std::uint64_t line = 0; line <= 10; ++line) {
        const double s = static_cast<double>(line);
        estimate.marks.push_back({line, s, s, s});
    }
    estimate.last_line = 10;
    estimate.feed_seconds = estimate.rapid_seconds = estimate.other_seconds = 10;
    return estimate;
}

TEST(RemainingTime, ScalesFeedAndRapidMovesByTheirFactors) {
    const auto estimate = ten_lines();
    auto tracking = new_line_tracking(0);
    // Nothing is done yet, so the whole 10 + 10 + 10 s remain.
    auto result = remaining_time(tracking, estimate, 1000, 0, true, 1, 1);
    EXPECT_EQ(result, (RemainingTime{30, 0}));

    // Line 5 at twice the feed and half the rapid speed: 5 × (0.5 + 2 + 1).
    tracking = new_line_tracking(0);
    result = remaining_time(tracking, estimate, 1000, 5, true, 2, 0.5);
    EXPECT_DOUBLE_EQ(result.seconds, 17.5);
    EXPECT_DOUBLE_EQ(result.progress, 0.5);
    EXPECT_EQ(tracking.furthest_line, 5u);
    EXPECT_EQ(tracking.state, LineTracking::State::Running);
}

TEST(RemainingTime, CountsFromTheStartLineOfAResumedRun) {
    const auto estimate = ten_lines();
    auto tracking = new_line_tracking(7);  // the sender starts at line 7: lines 6 and before are not run
    EXPECT_EQ(tracking.start_line, 6u);
    const auto result = remaining_time(tracking, estimate, 0, 2, false, 1, 1);
    EXPECT_DOUBLE_EQ(result.seconds, 12);
    EXPECT_DOUBLE_EQ(result.progress, 0);
    // Progress covers the resumed part alone: (8 − 6) of (10 − 6) lines is 0.5, and two lines of 3
    // s remain.
    const auto later = remaining_time(tracking, estimate, 1000, 8, false, 1, 1);
    EXPECT_DOUBLE_EQ(later.seconds, 6);
    EXPECT_DOUBLE_EQ(later.progress, 0.5);
    EXPECT_EQ(tracking.actual_seconds, 0);  // never running
}

// Two lines of feed moves of `seconds` each, and tracking that saw the run start at 0.
job::Estimate two_feed_lines(double seconds) {
    // The totals are not set here, so the time left in the tests below comes from the marks.
    job::Estimate estimate;
    estimate.marks = {{0, 0, 0, 0}, {1, seconds, 0, 0}, {2, 2 * seconds, 0, 0}};
    estimate.last_line = 2;
    return estimate;
}
LineTracking started(const job::Estimate& estimate) {
    auto tracking = new_line_tracking(0);
    // The result is not needed. The call is made for its effect on the tracking, which then has
    // time 0 to measure the next call from.
    remaining_time(tracking, estimate, 0, 0, true, 1, 1);
    return tracking;
}

TEST(RemainingTime, CorrectsByTheObservedRatioBlendedOverTwoMinutes) {
    // One line of 60 s feed; the run takes 120 s of real time for it.
    const auto estimate = two_feed_lines(60);
    auto tracking = started(estimate);
    // The weight 0.5 is the 60 modelled seconds done out of the two minutes needed for the
    // observed ratio to count in full.
    const auto result = remaining_time(tracking, estimate, 120000, 1, true, 1, 1);
    EXPECT_DOUBLE_EQ(tracking.model_seconds, 60);
    EXPECT_DOUBLE_EQ(tracking.actual_seconds, 120);
    // c = (2 − 1) × 0.5 + 1 = 1.5, over the 60 s left.
    EXPECT_DOUBLE_EQ(result.seconds, 90);
    EXPECT_DOUBLE_EQ(result.progress, 0.5);
}

TEST(RemainingTime, BoundsTheCorrectionAndNeverGoesBackwards) {
    const auto estimate = two_feed_lines(240);
    auto tracking = started(estimate);
    // 240 modelled seconds done in 2400 real ones: the ratio 10 is held at 4.
    auto result = remaining_time(tracking, estimate, 2400000, 1, true, 1, 1);
    EXPECT_DOUBLE_EQ(result.seconds, 960);
    // A line behind the furthest one moves nothing back.
    result = remaining_time(tracking, estimate, 2400000, 0, false, 1, 1);
    EXPECT_EQ(tracking.furthest_line, 1u);
    EXPECT_DOUBLE_EQ(result.progress, 0.5);
    // A clock that steps back adds no running time.
    const double actual = tracking.actual_seconds;
    remaining_time(tracking, estimate, 1000, 1, true, 1, 1);
    // The call before the first step back was not running. This second step, from 1000 to 0, has a
    // running call on both sides, so it tests the clock by itself.
    remaining_time(tracking, estimate, 0, 1, true, 1, 1);
    EXPECT_EQ(tracking.actual_seconds, actual);
}

TEST(RemainingTime, GivesNoProgressForAnEmptyEstimate) {
    const job::Estimate estimate;
    auto tracking = new_line_tracking(0);
    EXPECT_EQ(remaining_time(tracking, estimate, 0, 3, true, 1, 1), (RemainingTime{0, 0}));
}

}  // namespace
}  // namespace tessaline::hub
