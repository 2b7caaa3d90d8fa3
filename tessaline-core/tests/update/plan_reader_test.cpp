/*
 * Feeds plan texts to the reader and checks either the Plan that comes out or the start of the
 * error. plan_with assembles most texts from a fixed head, a switch and a tail, so each case
 * spells out only what it varies. The later tests go through files instead: what write_plan stores
 * must come back equal from read_plan, and an absent or broken file must be refused.
 */
#include "update/apply.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace tessaline::update {
namespace {

using namespace std::chrono_literals;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// Starts with a comma because it is appended after the last fixed member of plan_with.
constexpr std::string_view kSystemd = R"(,"strategy":{"kind":"systemd","unit":"tessaline.service"})";

// A plan text with every required member but the strategy, then `tail`.
std::string plan_with(std::string_view tail, std::string_view change = R"({"links":[{"link":"/i/current","from":"/i/versions/0.6.0","to":"/i/versions/0.6.1"}]})") {
    // `tail` lands just before the closing brace, so it must be empty or begin with a comma. The
    // head already holds pid 42, which is how a second pid in the tail becomes a duplicate.
    return std::string(R"({"from_version":"0.6.0","to_version":"0.6.1","expected_core_version":"0.6.1","switch":)") +
           std::string(change) + R"(,"pid":42,"health_port":8000,"settings_file":"/d/tessaline-update.json")" +
           std::string(tail) + "}";
}

struct ReadCase {
    std::string name;
    std::string text;
    std::string error;                          // the start of the reader's text, or empty
    // A case that expects a plan must set this, since calling an empty std::function throws.
    // Refused cases leave it empty.
    std::function<void(const Plan&)> check{};   // for a plan that reads
};

// Lets gtest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class PlanReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlanReading, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto plan = parse_plan(c.text);
    if (!c.error.empty()) {
        ASSERT_FALSE(plan) << "read a plan";
        // Only the start is compared, so the reader may add detail, such as a position, after it.
        EXPECT_TRUE(plan.error().message().starts_with(c.error)) << plan.error().message();
        return;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    c.check(*plan);
}

// Timings may be absent as a whole, but a timings object without poll_every is refused, not filled
// from the defaults. Port 65536 is one past the largest 16-bit value and must not wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanReading,
    ::testing::Values(
        ReadCase{"WithoutTimingsTheWaitsAreTheDefaults", plan_with(kSystemd), "",
                 [](const Plan& plan) {
                     EXPECT_EQ(plan.timings.stop_within, 60s);
                     EXPECT_EQ(plan.timings.healthy_within, 60s);
                     EXPECT_EQ(plan.timings.stable_for, 60s);
                     EXPECT_EQ(plan.timings.poll_every, 1s);
                     EXPECT_EQ(plan.log_file, std::nullopt);
                     // Comparing whole Strategy values checks the kind as well as the unit name.
                     EXPECT_EQ(plan.strategy, Strategy(SystemdStrategy{"tessaline.service"}));
                     ASSERT_EQ(plan.switch_.links.size(), 1u);
                     EXPECT_EQ(plan.switch_.links[0],
                               (LinkSwitch{"/i/current", "/i/versions/0.6.0", "/i/versions/0.6.1"}));
                     EXPECT_EQ(plan.switch_.bundle, std::nullopt);
                     EXPECT_EQ(plan.pid, 42u);
                     EXPECT_EQ(plan.health_port, 8000);
                     EXPECT_EQ(plan.settings_file, "/d/tessaline-update.json");
                 }},
        ReadCase{"TimingsInMilliseconds",
                 plan_with(std::string(kSystemd) +
                           R"(,"timings":{"stop_within":1,"healthy_within":1500,"stable_for":0,"poll_every":250})"),
                 "",
                 [](const Plan& plan) {
                     // The order is stop, healthy, stable, poll. 1500 would not survive a reader
                     // that counted in whole seconds, and a stable_for of 0 is kept rather than
                     // replaced by the default 60s.
                     EXPECT_EQ(plan.timings, (ApplyTimings{1ms, 1500ms, 0ms, 250ms}));
                 }},
        ReadCase{"ANullLogFileIsNone", plan_with(std::string(kSystemd) + R"(,"log_file":null)"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.log_file, std::nullopt); }},
        ReadCase{"ALogFile", plan_with(std::string(kSystemd) + R"(,"log_file":"/d/update/update-apply.log")"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.log_file, std::filesystem::path("/d/update/update-apply.log")); }},
        ReadCase{"UnknownMembersAreIgnored", plan_with(std::string(kSystemd) + R"(,"later":{"x":[1]})"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.to_version, "0.6.1"); }},
        ReadCase{"AnEmptySwitch", plan_with(kSystemd, "{}"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.switch_, Switch{}); }},
        ReadCase{"ABundle", plan_with(kSystemd, R"({"bundle":{"installed":"/a","staged":"/s","previous":"/p"}})"), "",
                 [](const Plan& plan) {
                     // A switch may hold a bundle alone; the absent links read as an empty list.
                     EXPECT_TRUE(plan.switch_.links.empty());
                     EXPECT_EQ(plan.switch_.bundle, (BundleSwap{"/a", "/s", "/p"}));
                 }},
        ReadCase{"Launchd", plan_with(R"(,"strategy":{"kind":"launchd","label":"app.tessaline"})"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.strategy, Strategy(LaunchdStrategy{"app.tessaline"})); }},
        ReadCase{"MacAppWithoutArgs", plan_with(R"(,"strategy":{"kind":"mac-app","bundle":"/Applications/T.app"})"), "",
                 [](const Plan& plan) {
                     // Args left out read as an empty list, unlike the strategy's required
                     // members.
                     EXPECT_EQ(plan.strategy, Strategy(MacAppStrategy{"/Applications/T.app", {}}));
                 }},
        ReadCase{"WindowsTask", plan_with(R"(,"strategy":{"kind":"windows-task","name":"Update"})"), "",
                 [](const Plan& plan) { EXPECT_EQ(plan.strategy, Strategy(WindowsTaskStrategy{"Update"})); }},
        ReadCase{"NoStrategy", plan_with(""), "missing field `strategy`"},
        ReadCase{"ATimingLeftOut",
                 plan_with(std::string(kSystemd) + R"(,"timings":{"stop_within":1,"healthy_within":1,"stable_for":1})"),
                 "missing field `poll_every`"},
        ReadCase{"AMemberTwice", plan_with(std::string(kSystemd) + R"(,"pid":43)"), "duplicate field `pid`"},
        ReadCase{"AStrategyWithoutKind", plan_with(R"(,"strategy":{"unit":"tessaline.service"})"), "missing field `kind`"},
        ReadCase{"AnUnknownKind", plan_with(R"(,"strategy":{"kind":"upstart","unit":"t"})"), "unknown variant `upstart`"},
        ReadCase{"AKindWithoutItsMember", plan_with(R"(,"strategy":{"kind":"windows-task"})"), "missing field `name`"},
        ReadCase{"ALinkWithoutTo", plan_with(kSystemd, R"({"links":[{"link":"/c","from":"/a"}]})"), "missing field `to`"},
        ReadCase{"ABundleWithoutPrevious", plan_with(kSystemd, R"({"bundle":{"installed":"/a","staged":"/s"}})"),
                 "missing field `previous`"},
        ReadCase{"APortPastSixteenBits",
                 R"({"from_version":"0.6.0","to_version":"0.6.1","expected_core_version":"0.6.1","switch":{},)"
                 R"("strategy":{"kind":"systemd","unit":"u.service"},"pid":1,"health_port":65536,"settings_file":"/s"})",
                 "invalid value"},
        ReadCase{"NoObject", "[]", "invalid length 0"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(PlanReading, WhatTheWriterWritesReadsBackTheSame) {
    TempDir dir;
    Plan plan;
    plan.from_version = "0.6.0";
    plan.to_version = "0.6.1";
    // Differs from to_version on purpose of the check: a writer or reader that mixed up the two
    // members would fail the comparison.
    plan.expected_core_version = "0.6.1+build.5";
    plan.switch_.links = {{dir / "current", dir / "versions/0.6.0", dir / "versions/0.6.1"},
                          {dir / "driver", dir / "d/0.6.0", dir / "d/0.6.1"}};
    plan.switch_.bundle = BundleSwap{dir / "app", dir / "staged", dir / "previous"};
    // The quotes and the space inside the second argument need JSON escaping on the way out and
    // must come back as one argument.
    plan.strategy = MacAppStrategy{dir / "T.app", {"--quiet", "a \"b\""}};
    // The largest 32-bit value, 2^32 - 1; a signed 32-bit number on either side would lose it. The
    // port below is likewise the 16-bit maximum.
    plan.pid = 4'294'967'295u;
    plan.health_port = 65535;
    plan.settings_file = dir / "tessaline-update.json";
    plan.log_file = dir / "update-apply.log";
    // Four different values, so that two swapped members cannot go unnoticed.
    plan.timings = {1ms, 2ms, 3ms, 4ms};
    ASSERT_TRUE(write_plan(plan, dir / "plan.json"));
    auto read = read_plan(dir / "plan.json");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, plan);

    // The mac-app strategy was covered above; these are the other three kinds. Each write goes to
    // the same path and must replace the old file, or the previous strategy would be read back.
    for (Strategy strategy : {Strategy(SystemdStrategy{"tessaline.service"}), Strategy(LaunchdStrategy{"l"}),
                              Strategy(WindowsTaskStrategy{"Update"})}) {
        plan.strategy = strategy;
        ASSERT_TRUE(write_plan(plan, dir / "plan.json"));
        EXPECT_EQ(read_plan(dir / "plan.json").value().strategy, strategy) << strategy_kind(strategy);
    }
}

TEST(PlanReading, AMissingFileGivesTheSystemsText) {
    TempDir dir;
    auto plan = read_plan(dir / "plan.json");
    ASSERT_FALSE(plan);
    // This is the POSIX text for ENOENT, passed on without a prefix or the path.
    EXPECT_EQ(plan.error().message(), "No such file or directory");
    write_file(dir / "plan.json", "{");
    // The file exists now but its JSON is cut short, so the refusal comes from parsing and not
    // from opening.
    EXPECT_FALSE(read_plan(dir / "plan.json"));
}

}  // namespace
}  // namespace tessaline::update
