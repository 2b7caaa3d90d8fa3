/*
 * Pins down how a parsed JSON value turns into a double and into a truth value. Each table row
 * holds JSON source, which is parsed first and then handed to json_number or json_truthy, so a
 * text case carries its own inner quotes. Numeric rows go through expect_number, which also copes
 * with an expected NaN.
 */
#include "machine/config/json_number.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

using testing::parse_json;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
    const char* json;
    double expected;
};

void expect_number(const NumberCase& c) {
    const double got = json_number(parse_json(c.json));
    // NaN compares unequal to itself, so EXPECT_EQ would fail even where NaN is the right answer;
    // such rows are checked with isnan instead.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << c.json << " gave " << got;
    } else {
        EXPECT_EQ(got, c.expected) << c.json;
    }
}

TEST(JsonNumber, ReadsTextsAsTheAppsWriteThem) {
    const NumberCase cases[] = {
        {R"(" 42 ")", 42},
        {R"("")", 0},
        {R"("  ")", 0},
        {R"("\u2003 7\u3000")", 7},  // Unicode white space is trimmed
        {R"("-Infinity")", -kInfinity},
        {R"("+Infinity")", kInfinity},
        {R"("Infinity")", kInfinity},
        {R"("infinity")", kNotANumber},
        {R"("inf")", kNotANumber},
        {R"("NaN")", kNotANumber},
        {R"("e5")", kNotANumber},
        {R"("--1")", kNotANumber},
        {R"("+-1")", kNotANumber},
        {R"("-")", kNotANumber},
        {R"("+")", kNotANumber},
        {R"("1e3")", 1000},
        {R"("1.")", 1},
        {R"(".5")", 0.5},
        {R"("+1")", 1},
        {R"("-2.5E-1")", -0.25},
        {R"("1e5")", 1e5},
        {R"("0x10")", kNotANumber},
        {R"("1_0")", kNotANumber},
        {R"("1e")", kNotANumber},
        {R"("1 2")", kNotANumber},
        {R"("1e400")", kInfinity},
        {R"("-1e400")", -kInfinity},
        {R"("0.1")", 0.1},
        {R"("\ufeff1")", kNotANumber},  // U+FEFF is not White_Space
    };
    for (const auto& c : cases) expect_number(c);
    // -0.0 == 0.0 holds, so a table row could not tell the two apart; the sign bit shows that the
    // minus survives.
    EXPECT_TRUE(std::signbit(json_number(parse_json(R"("-0")"))));
}

// An array of one element reads as that element does: ["7"] gives 7 and [null] gives 0. A nested
// array or an object inside gives NaN, as do two elements, while an empty array gives 0.
TEST(JsonNumber, ReadsOtherValues) {
    const NumberCase cases[] = {
        {"null", 0},        {"false", 0},          {"true", 1},         {"12", 12},
        {"-3", -3},         {"2.5", 2.5},          {"[]", 0},           {R"(["7"])", 7},
        {"[[1]]", kNotANumber},    {"[{}]", kNotANumber},        {"[1, 2]", kNotANumber},    {"{}", kNotANumber},
        {R"({"a":1})", kNotANumber}, {"[null]", 0},       {"[true]", 1},       {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases) expect_number(c);
}

// Truth does not follow from the number: an empty array is true here although json_number reads it
// as 0, and so is the text "0".
TEST(JsonTruthy, FollowsJavaScript) {
    const struct Case {
        const char* json;
        bool truthy;
    } cases[] = {
        {"null", false}, {"false", false}, {"true", true}, {"0", false},  {"-0.0", false}, {"0.5", true},
        {"\"\"", false}, {"\"0\"", true},  {"[]", true},   {"{}", true},  {"-1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_truthy(parse_json(c.json)), c.truthy) << c.json;
}

}  // namespace
}  // namespace tessaline::machine
