// Per-axis numbers written for the apps, and the readers of a settings
// body's booleans and per-axis members with their refusals.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "native/json/setting_values.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::native {
namespace {

// The check is an EXPECT because gtest's ASSERT macros can only be used in functions that return
// void. On a bad text the failure is recorded and an empty object returned, so the caller never
// dereferences a failed parse.
json::Object body_of(const char* text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    return value && value->is_object() ? value->as_object() : json::Object{};
}

// A read has three outcomes: a refusal, nothing given, or a list that may be empty. They become
// "refused: ...", "none" and "[...]", so a table row can tell them apart. The list type is a
// parameter because the readers return either JSON values or doubles.
template <typename List, typename Show>
std::string shown_read(const std::expected<std::optional<List>, std::string>& read, Show show) {
    if (!read) return "refused: " + read.error();
    // The outer layer says whether the read worked and the inner one whether the member was given,
    // so the refusal must be ruled out first.
    if (!*read) return "none";
    std::string out = "[";
    for (const auto& [axis, value] : **read) {
        if (out.size() > 1) out += ",";
        out += fmt::format("{}:{}", axis, show(value));
    }
    return out + "]";
}

// The axes come out sorted by name, whatever their order in the list: Z, X, A is written as A, X,
// Z. Whole numbers are integers up to 2^53 - 1, and from 2^53 on they are doubles with a ".0".
// Infinity becomes null and leaves the other axes as they are.
TEST(AxisValuesJson, NumbersByTheNumberRuleInNameOrder) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Row {
        std::optional<AxisNumbers> axes;
        const char* json;
    };
    const Row rows[] = {
        {std::nullopt, "null"},
        {AxisNumbers{}, "{}"},
        {AxisNumbers{{'X', 80.0}, {'Y', 80.5}, {'Z', 1e300}}, R"({"X":80,"Y":80.5,"Z":1e300})"},
        {AxisNumbers{{'X', -0.0}, {'Y', 0x1p53}, {'Z', 0x1p53 - 1}},
         R"({"X":0,"Y":9007199254740992.0,"Z":9007199254740991})"},
        {AxisNumbers{{'Z', kInf}, {'X', 1.0}, {'A', 360.0}}, R"({"A":360,"X":1,"Z":null})"},
    };
    for (const Row& row : rows) EXPECT_EQ(json::write_value(axis_values_json(row.axes)), row.json);
}

// Nothing is converted: 1 and "true" are refused, not taken as true. The name is matched exactly,
// so a misspelt "SoftLimits" counts as not given even though its value would be refused.
TEST(SettingBool, TrueFalseOrNotGiven) {
    struct Row {
        const char* body;
        const char* shown;
    };
    const Row rows[] = {
        {R"({})", "none"},
        {R"({"softLimits":null})", "none"},
        {R"({"softLimits":true})", "true"},
        {R"({"softLimits":false})", "false"},
        {R"({"softLimits":1})", "refused: softLimits must be true or false."},
        {R"({"softLimits":"true"})", "refused: softLimits must be true or false."},
        {R"({"softLimits":{}})", "refused: softLimits must be true or false."},
        {R"({"SoftLimits":1})", "none"},
    };
    for (const Row& row : rows) {
        auto read = setting_bool(body_of(row.body), "softLimits");
        // The order of the tests matters: the value may be read only once both the refusal and the
        // absence are ruled out.
        const std::string got = !read ? "refused: " + read.error() : !*read ? "none" : (**read ? "true" : "false");
        EXPECT_EQ(got, row.shown) << row.body;
    }
}

// This reader judges names, not values, so "800" and true pass through as they are; the number
// reader tested below refuses them.
TEST(SettingAxes, MembersByAxisInAxisOrder) {
    struct Row {
        const char* body;
        const char* shown;
    };
    // The order is X, Y, Z, A, B, C, not the alphabet. Upper-case letters come before lower-case
    // ones in byte order, so "X" precedes "x", and of W, q and w it is W that is named. The
    // escaped name comes back in the refusal as its two UTF-8 bytes.
    const Row rows[] = {
        {R"({})", "none"},
        {R"({"stepsPerMM":null})", "none"},
        {R"({"stepsPerMM":{}})", "[]"},
        {R"({"stepsPerMM":{"x":80,"y":80}})", "[X:80,Y:80]"},
        {R"({"stepsPerMM":{"c":6,"B":5,"a":4,"z":3,"Y":2,"x":1}})", "[X:1,Y:2,Z:3,A:4,B:5,C:6]"},
        {R"({"stepsPerMM":{"x":"800","y":true}})", R"([X:"800",Y:true])"},
        // One axis named twice keeps the byte order of the names.
        {R"({"stepsPerMM":{"x":1,"X":2}})", "[X:2,X:1]"},
        {R"({"stepsPerMM":{"w":1}})", "refused: stepsPerMM has no axis w."},
        {R"({"stepsPerMM":{"xy":1}})", "refused: stepsPerMM has no axis xy."},
        {R"({"stepsPerMM":{"":1}})", "refused: stepsPerMM has no axis ."},
        {R"({"stepsPerMM":{"\u00e9":1}})", "refused: stepsPerMM has no axis \xc3\xa9."},
        // The first name in byte order that is no axis is the one named.
        {R"({"stepsPerMM":{"x":1,"w":1,"W":1,"q":2}})", "refused: stepsPerMM has no axis W."},
        {R"({"stepsPerMM":5})", "refused: stepsPerMM must give a value per axis."},
        {R"({"stepsPerMM":[1,2]})", "refused: stepsPerMM must give a value per axis."},
        {R"({"stepsPerMM":"x"})", "refused: stepsPerMM must give a value per axis."},
    };
    for (const Row& row : rows) {
        auto read = setting_axes(body_of(row.body), "stepsPerMM");
        // Writing the values as JSON keeps the quotes, which shows that a string was not turned
        // into a number.
        EXPECT_EQ(shown_read(read, [](const json::Value& v) { return json::write_value(v); }), row.shown) << row.body;
    }
}

// The limit is exact, with no tolerance: -1e-300 is refused, while minus zero passes because it
// compares equal to 0. A null for a single axis is refused rather than skipped.
TEST(SettingAxisNumbers, NumbersOfZeroOrMore) {
    struct Row {
        const char* body;
        const char* shown;
    };
    const Row rows[] = {
        {R"({})", "none"},
        {R"({"maxTravel":{}})", "[]"},
        {R"({"maxTravel":{"z":0,"x":300,"y":250.5}})", "[X:300,Y:250.5,Z:0]"},
        {R"({"maxTravel":{"x":-0.0}})", "[X:-0]"},
        {R"({"maxTravel":{"x":1e308}})", "[X:1e+308]"},
        {R"({"maxTravel":{"x":-1}})", "refused: maxTravel must be a number of 0 or more."},
        {R"({"maxTravel":{"x":-1e-300}})", "refused: maxTravel must be a number of 0 or more."},
        {R"({"maxTravel":{"x":"800"}})", "refused: maxTravel must be a number of 0 or more."},
        {R"({"maxTravel":{"x":null}})", "refused: maxTravel must be a number of 0 or more."},
        {R"({"maxTravel":{"x":true}})", "refused: maxTravel must be a number of 0 or more."},
        // The axis names are read before any value.
        {R"({"maxTravel":{"x":-1,"w":1}})", "refused: maxTravel has no axis w."},
        {R"({"maxTravel":300})", "refused: maxTravel must give a value per axis."},
    };
    for (const Row& row : rows) {
        auto read = setting_axis_numbers(body_of(row.body), "maxTravel");
        // The values are printed by fmt, not by the JSON writer, which is why 1e308 is expected as
        // 1e+308.
        EXPECT_EQ(shown_read(read, [](double v) { return fmt::format("{}", v); }), row.shown) << row.body;
    }
}

TEST(SettingAxisNumbers, AnInfinityBuiltInCodeIsNoAmount) {
    json::Value body;
    // Built in code because no JSON text can hold an infinity; the reader must refuse it although
    // it is greater than 0.
    body["maxTravel"]["x"] = std::numeric_limits<double>::infinity();
    auto read = setting_axis_numbers(body.as_object(), "maxTravel");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "maxTravel must be a number of 0 or more.");
}

}  // namespace
}  // namespace tessaline::native
