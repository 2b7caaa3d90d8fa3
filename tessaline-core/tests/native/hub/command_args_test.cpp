/*
 * Checks the helpers that turn the JSON arguments of a command into typed values: axis lists,
 * override steps, texts, lines, setting pairs and probe requests. Tables of cases run through one
 * helper at a time, and the name or JSON of the failing case is printed. Probing takes two steps,
 * as probe_axis_request reads the JSON and probe_axis_command turns the result into a machine
 * command. Input of the wrong type or with parts missing must give a default or an empty result,
 * so no hub or port is set up here.
 */
#include "native/hub/command_args.hpp"

#include "tests/native/hub/hub_test_values.hpp"

#include <gtest/gtest.h>

#include <tessaline/json/reader.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {


// Joins the axis letters in list order, so that one string comparison checks both which axes came
// out and their order.
std::string letters(const std::vector<cnc::controller::AxisValue>& axes) {
    std::string out;
    for (const auto& pair : axes) out += pair.axis;
    return out;
}

// The ranks run X, Y, Z, A, B, C, then everything else. In the first case "x" goes before "Z"
// although its byte is higher, and "q" comes last. A name that is not exactly one byte long, the
// empty one included, becomes '?' and ranks with the unknown letters.
TEST(AxesFromJson, OrdersByRankIgnoringCaseAndKeepsNameOrderWithinARank) {
    const struct Case {
        const char* name;
        const char* json;
        const char* letters;
    } cases[] = {
        {"mixed case and an unknown letter", R"({"Z": 3, "q": 7, "x": 1})", "xZq"},
        {"all six ranks backwards", R"({"c": 1, "B": 1, "a": 1, "Z": 1, "y": 1, "X": 1})", "XyZaBc"},
        {"one rank in two cases keeps byte order", R"({"x": 1, "X": 2})", "Xx"},
        {"unknown letters keep byte order", R"({"w": 1, "U": 1, "E": 1, "X": 1})", "XEUw"},
        {"names longer than one byte", R"({"xy": 1, "Y": 2, "": 3})", "Y??"},
        {"not an object", R"([["X", 1]])", ""},
        {"null", "null", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(letters(axes_from_json(parsed(c.json))), c.letters) << c.name;
}

// Text that is no number gives NaN and the axis stays in the list, so whoever uses the values has
// to expect NaN.
TEST(AxesFromJson, ReadsTheNumbersAsJavaScriptDoes) {
    const auto axes = axes_from_json(parsed(R"({"X": "1.5", "Y": true, "Z": null, "A": "abc"})"));
    ASSERT_EQ(axes.size(), 4u);
    EXPECT_EQ(axes[0].value, 1.5);
    EXPECT_EQ(axes[1].value, 1);
    EXPECT_EQ(axes[2].value, 0);
    EXPECT_TRUE(std::isnan(axes[3].value));
}

// Only listed values have a step: 10 gives step 1, while 10.000001 and 5 give none, and without a
// step there is no command. NaN equals nothing and so finds no step either.
TEST(OverrideCommand, SelectsTheStepOnlyForExactValues) {
    using cnc::controller::RealtimeKind;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        double value;
        std::optional<std::uint8_t> step;
    } feed[] = {
        {"0 resets", 0, 0},   {"-0 resets", -0.0, 0}, {"+10", 10, 1},         {"-10", -10, 2},
        {"+1", 1, 3},         {"-1", -1, 4},          {"5", 5, std::nullopt}, {"almost 10", 10.000001, std::nullopt},
        {"100", 100, std::nullopt}, {"NaN", nan, std::nullopt},
    },
      rapid[] = {
          {"0", 0, 0},   {"100", 100, 0},           {"50", 50, 1},           {"25", 25, 2},
          {"10", 10, std::nullopt}, {"25.5", 25.5, std::nullopt}, {"NaN", nan, std::nullopt},
      };
    for (const auto& c : feed) {
        EXPECT_EQ(feed_or_spindle_override_step(c.value), c.step) << c.name;
        const auto command = override_command("spindleOverride", c.value);
        EXPECT_EQ(command.has_value(), c.step.has_value()) << c.name;
        if (command) {
            EXPECT_EQ(command->kind, RealtimeKind::SpindleOverride) << c.name;
            EXPECT_EQ(command->step, *c.step) << c.name;
        }
    }
    // Rapid values are the percentages themselves, not changes: 100 and 0 both select step 0, 50
    // step 1 and 25 step 2.
    for (const auto& c : rapid) {
        EXPECT_EQ(rapid_override_step(c.value), c.step) << c.name;
        const auto command = override_command("rapidOverride", c.value);
        EXPECT_EQ(command.has_value(), c.step.has_value()) << c.name;
        if (command) {
            EXPECT_EQ(command->kind, RealtimeKind::RapidOverride) << c.name;
        }
    }
    EXPECT_EQ(override_command("feedOverride", -1)->kind, RealtimeKind::FeedOverride);
    EXPECT_EQ(override_command("feedOverride", -1)->step, 4);
    // The value 0 would be a valid step, so it is the capital letter in the name that leaves this
    // without a command.
    EXPECT_FALSE(override_command("FeedOverride", 0));
}

// Null becomes an empty text, and objects are written without the spaces they came with.
TEST(ValueText, GivesStringsAsTheyAreAndOtherValuesAsCompactJson) {
    const struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", ""}, {"\"G54\"", "G54"}, {"55", "55"}, {"true", "true"}, {R"({ "b" : [1, 2] })", R"({"b":[1,2]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_text(parsed(c.json)), c.text) << c.json;
}

TEST(LinesValue, TakesAStringOrTheStringsOfAList) {
    EXPECT_EQ(lines_value(parsed(R"("G0 X1")")), std::vector<std::string>{"G0 X1"});
    // Elements that are not strings are skipped, not converted: 5 and null vanish and the order of
    // the rest is kept.
    EXPECT_EQ(lines_value(parsed(R"(["G0", 5, null, "G1"])")), (std::vector<std::string>{"G0", "G1"}));
    EXPECT_TRUE(lines_value(parsed("7")).empty());
    EXPECT_TRUE(is_inches(parsed(R"("in")")));
    EXPECT_FALSE(is_inches(parsed(R"("IN")")));
    EXPECT_FALSE(is_inches(parsed(R"("mm")")));
}

// A missing key or value reads as an empty text, but a null that is present becomes "null", unlike
// in value_text. Elements that are no lists still give a pair of empty texts, so the result has as
// many pairs as the input has elements.
TEST(SettingPairs, ReadsEachElementAsAKeyAndAValue) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct Case {
        const char* name;
        const char* json;
        Pairs pairs;
    } cases[] = {
        {"a number value and a missing value", R"([["$110", 80], ["$32"]])", {{"$110", "80"}, {"$32", ""}}},
        {"null and an object", R"([[null, {"a": 1}]])", {{"null", R"({"a":1})"}}},
        {"no list", R"(["$1=2", 5])", {{"", ""}, {"", ""}}},
        {"an empty pair and extras", R"([[], ["$1", "2", "3"]])", {{"", ""}, {"$1", "2"}}},
        {"empty", "[]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(setting_pairs(parsed(c.json).as_array()), c.pairs) << c.name;
}

// The axis is the first byte of its text with the case kept, so "Xy" gives 'X'. A null "strict"
// counts as missing and stays true, while an empty string is false.
TEST(ProbeAxisRequest, DefaultsTowardAndStrictAndReadsTheSet) {
    const auto plain = probe_axis_request(parsed(R"({"axis": "z", "distance": "10", "feedrate": 100})"));
    EXPECT_FALSE(plain.set);
    EXPECT_EQ(plain.axis, 'z');
    EXPECT_TRUE(plain.toward);
    EXPECT_TRUE(plain.strict);
    EXPECT_EQ(plain.distance, 10);
    EXPECT_EQ(plain.feedrate, 100);
    EXPECT_EQ(plain.retract, 0);
    EXPECT_EQ(probe_axis_command(plain).kind, cnc::controller::MachineCommandKind::ProbeOnly);

    const auto full = probe_axis_request(parsed(
        R"({"set": {"kind": "tlo", "value": 1.5}, "axis": "Xy", "toward": 0, "strict": null, "retract": 2,
            "before": "G91", "after": ["G90", 1]})"));
    ASSERT_TRUE(full.set);
    EXPECT_EQ(full.set->kind, ProbeAxisRequest::SetKind::ToolLength);
    EXPECT_EQ(full.set->value, 1.5);
    EXPECT_EQ(full.axis, 'X');
    EXPECT_FALSE(full.toward);
    EXPECT_TRUE(full.strict);
    EXPECT_EQ(full.before, std::vector<std::string>{"G91"});
    EXPECT_EQ(full.after, std::vector<std::string>{"G90"});
    // The set's value travels as the offset, and strict decides whether the probe signals a
    // failure.
    const auto command = probe_axis_command(full);
    EXPECT_EQ(command.kind, cnc::controller::MachineCommandKind::ProbeToolLength);
    EXPECT_EQ(command.offset, 1.5);
    EXPECT_EQ(command.probe.retract, 2);
    EXPECT_FALSE(command.probe.toward);
    EXPECT_TRUE(command.probe.signal_failure);

    // The kind must match exactly: "WCS" leaves the set empty, which would make it a plain probe.
    EXPECT_FALSE(probe_axis_request(parsed(R"({"set": {"kind": "WCS"}})")).set);
    EXPECT_EQ(probe_axis_request(parsed(R"({"set": {"kind": "wcs"}, "strict": ""})")).strict, false);
    EXPECT_EQ(probe_axis_command(probe_axis_request(parsed(R"({"set": {"kind": "wcs"}})"))).kind,
              cnc::controller::MachineCommandKind::ProbeWorkZero);
    EXPECT_EQ(probe_axis_request(parsed("[1]")).axis, '?');
}

// Reading past the end gives null instead of failing, so argument and member can be chained
// without checking the count first.
TEST(Argument, ReadsPastTheEndAndNonObjectsAsNull) {
    const std::vector<json::Value> arguments = {parsed(R"({"force": "yes"})")};
    EXPECT_TRUE(json_truthy(member(argument(arguments, 0), "force")));
    EXPECT_TRUE(argument(arguments, 1).is_null());
    EXPECT_TRUE(member(parsed("[1]"), "force").is_null());
}

}  // namespace
}  // namespace tessaline::hub
