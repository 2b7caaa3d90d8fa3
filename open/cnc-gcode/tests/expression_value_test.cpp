/*
 * Pins down how Values convert, compare and copy, with JavaScript's rules as the yardstick. Most
 * tests walk a table of inputs and expected results, and SCOPED_TRACE names the row so that a
 * failure inside the loop can be traced to its case. Conversions to text, number and truth come
 * first, since loose equality and ordering are built on the same rules. The last test covers the
 * context's named entries and the independence of copied values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::arr;
using testing::num;
using testing::obj;
using testing::show;
using testing::str;

// As an expected result this only marks a row: NaN is unequal to itself, so the loops check such
// rows with std::isnan instead of EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One value with its three conversions, which don't follow from each other: an empty array is ""
// as text and 0 as a number, yet truthy.
struct ConversionCase {
    const char* name;
    Value value;
    const char* text;
    double number;
    bool truthy;
};

// An array's text joins its elements with commas, with null and undefined as empty pieces and
// inner arrays flattened: [1, [2, 3], null] gives "1,2,3,". Its number is read from that text, so
// [5] is 5 while "1,2,3," is NaN.
TEST(ExpressionValue, ConversionsOfEachKind) {
    const ConversionCase cases[] = {
        {"undefined", Value::undefined(), "undefined", kNaN, false},
        {"null", Value::null(), "null", 0, false},
        {"true", Value::boolean(true), "true", 1, true},
        {"-0", num(-0.0), "0", -0.0, false},
        {"NaN", num(kNaN), "NaN", kNaN, false},
        {"empty text", str(""), "", 0, false},
        {"hex with blanks", str(" 0x1F "), " 0x1F ", 31, true},
        {"bad binary", str("0b102"), "0b102", kNaN, true},
        {"-Infinity", str("-Infinity"), "-Infinity", -kInf, true},
        {"empty array", arr({}), "", 0, true},
        {"nested array", arr({Value::undefined(), str("a"), arr({num(1), Value::null()})}), ",a,1,", kNaN, true},
        {"flattened", arr({num(1), arr({num(2), num(3)}), Value::null()}), "1,2,3,", kNaN, true},
        {"one element", arr({num(5)}), "5", 5, true},
        {"one text element", arr({str("7")}), "7", 7, true},
        {"object", obj({}), "[object Object]", kNaN, true},
        {"function", Value::function(Builtin::math(MathFunction::Abs)), "function () { [native code] }", kNaN, true},
        {"0.1 + 0.2", num(0.1 + 0.2), "0.30000000000000004", 0.1 + 0.2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_to_string(c.value), c.text);
        const double n = js_to_number(c.value);
        if (std::isnan(c.number)) {
            EXPECT_TRUE(std::isnan(n)) << n;
        } else {
            EXPECT_EQ(n, c.number);
            // 0.0 == -0.0 holds, so the check above can't notice a lost sign; the "-0" row depends
            // on this one.
            EXPECT_EQ(std::signbit(n), std::signbit(c.number));
        }
        EXPECT_EQ(is_truthy(c.value), c.truthy);
    }
    // 29 is the length of "function () { [native code] }", the text the table expects for Abs.
    EXPECT_EQ(std::string(value_to_string(Value::function(Builtin(BuiltinKind::DateNow)))).size(), 29u);
}

// Blanks around the number are dropped, including U+00A0, U+3000 and U+FEFF, and nothing but
// blanks reads as 0. The 0x, 0b and 0o prefixes take no sign, so "-0x10" is NaN, and a bare
// leading zero stays decimal: "017" is 17. Too large a number becomes Infinity, too small a one 0.
TEST(ExpressionValue, StringToNumber) {
    const std::pair<const char*, double> cases[] = {
        {"", 0}, {"   ", 0}, {" 12 ", 12}, {"5.", 5}, {".5", 0.5}, {"+.5", 0.5}, {"-5", -5},
        {"1e3", 1000}, {"1E+3", 1000}, {"1e-3", 0.001}, {"\u00a01e3", 1000}, {"1e3\u3000", 1000},
        {"\ufeff7", 7}, {"0x10", 16}, {"0X1f", 31}, {"0b101", 5}, {"0o17", 15}, {"0O17", 15},
        {"Infinity", kInf}, {"+Infinity", kInf}, {"-Infinity", -kInf}, {"1e400", kInf}, {"1e-400", 0},
        {"0.1", 0.1}, {"00012", 12}, {"017", 17},
        {"inf", kNaN}, {"infinity", kNaN}, {"1_000", kNaN}, {"1e", kNaN}, {".", kNaN}, {"+", kNaN},
        {"1 2", kNaN}, {"0x", kNaN}, {"-0x10", kNaN}, {"0x1g", kNaN}, {"0b2", kNaN}, {"++1", kNaN},
        {"1..", kNaN}, {"e5", kNaN}, {"12px", kNaN}, {"١٢", kNaN},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const double n = string_to_number(text);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(n)) << n;
        } else {
            EXPECT_EQ(n, expected);
        }
    }
    // Zero signs are checked apart, since the table's EXPECT_EQ treats both zeros as equal.
    // "-1e-400" underflows but keeps its minus.
    EXPECT_TRUE(std::signbit(string_to_number("-0")));
    EXPECT_TRUE(std::signbit(string_to_number("-1e-400")));
    EXPECT_EQ(trim_js_start("\ufeff\u2028 x "), "x ");
}

// The fraction is cut off toward zero, then the result wraps modulo 2^32: -1.9 becomes -1 and then
// 4294967295, and 4294967296.5 becomes 0. NaN and the infinities give 0.
TEST(ExpressionValue, ToUint32) {
    const std::pair<double, std::uint32_t> cases[] = {
        {-1, 4294967295u}, {4294967296.5, 0}, {-0.5, 0}, {1.9, 1}, {-1.9, 4294967295u},
        {2147483648.0, 2147483648u}, {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {1e20, 1661992960u},
    };
    for (const auto& [x, expected] : cases) {
        SCOPED_TRACE(x);
        EXPECT_EQ(to_uint32(num(x)), expected);
    }
    EXPECT_EQ(static_cast<std::int32_t>(to_uint32(num(-1))), -1);
    EXPECT_EQ(to_uint32(str(" 0x10 ")), 16u);
}

struct EqualityCase {
    Value a;
    Value b;
    bool loose;
    bool strict;
};

// Booleans and texts meet numbers as numbers, and an array or object is first turned into its
// text: true against [1] becomes 1 against "1", then 1 against 1. null equals only undefined and
// itself, so null against 0 is false. Two separately built arrays differ even with the same
// content.
TEST(ExpressionValue, Equality) {
    const EqualityCase cases[] = {
        {str("10"), num(10), true, false},
        {str("1e1"), num(10), true, false},
        {Value::boolean(true), num(1), true, false},
        {str("1"), Value::boolean(true), true, false},
        {Value::null(), num(0), false, false},
        {Value::undefined(), Value::null(), true, false},
        {Value::null(), Value::null(), true, true},
        {arr({}), str(""), true, false},
        {arr({num(1)}), num(1), true, false},
        {arr({num(1)}), arr({num(1)}), false, false},
        {obj({}), str("[object Object]"), true, false},
        {num(kNaN), num(kNaN), false, false},
        {num(0), num(-0.0), true, true},
        {str("a"), str("a"), true, true},
        {Value::boolean(false), str(""), true, false},
        {Value::boolean(false), str("0"), true, false},
        {Value::boolean(true), arr({num(1)}), true, false},
        {str("ab"), str("abc"), false, false},
        {Value::undefined(), num(kNaN), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
        EXPECT_EQ(loose_equals(c.a, c.b), c.loose);
        // Loose equality has to give the same answer with the sides swapped.
        EXPECT_EQ(loose_equals(c.b, c.a), c.loose);
        EXPECT_EQ(strict_equals(c.a, c.b), c.strict);
    }
    // Deep content equality is what values_equal alone says.
    EXPECT_TRUE(values_equal(obj({{"a", arr({num(1)})}}), obj({{"a", arr({num(1)})}})));
    // The order of entries counts: the same names and values stored the other way round are not
    // equal.
    EXPECT_FALSE(values_equal(obj({{"a", num(1)}, {"b", num(2)}}), obj({{"b", num(2)}, {"a", num(1)}})));
    // Functions bound separately to receivers of equal content count as equal.
    EXPECT_TRUE(values_equal(Value::function(Builtin::bound(Method::Join, arr({num(1)}))),
                             Value::function(Builtin::bound(Method::Join, arr({num(1)})))));
    EXPECT_FALSE(values_equal(Value::function(Builtin::math(MathFunction::Abs)),
                              Value::function(Builtin::math(MathFunction::Acos))));
}

// Two texts compare unit by unit, so "10" < "9" holds; with a number on one side both become
// numbers, and "10" < 9 fails. A NaN on either side makes the result false, even for >=. In the
// emoji rows the first unit 0xD83D lies below 0xFF61, while UTF-8 bytes would order them the other
// way (0xF0 above 0xEF).
TEST(ExpressionValue, RelationalComparison) {
    struct Case {
        Value a;
        const char* op;
        Value b;
        bool expected;
    };
    const Case cases[] = {
        {str("a"), "<", str("b"), true},
        {str("B"), "<", str("a"), true},
        {str("10"), "<", str("9"), true},
        {str("10"), "<", num(9), false},
        {Value::undefined(), "<", num(1), false},
        {num(kNaN), ">=", num(kNaN), false},
        {str("ab"), "<", str("abc"), true},
        {str("abc"), "<=", str("abc"), true},
        {arr({num(2)}), ">", num(1), true},
        {Value::null(), ">=", num(0), true},
        {arr({num(1), num(2)}), "<", str("1,3"), true},
        // UTF-16 order: U+FF61 is one unit above the surrogates of U+1F600.
        {str("\U0001F600"), "<", str("\uFF61"), true},
        {str("\uFF61"), "<", str("\U0001F600"), false},
        {str("\u00e9"), ">", str("z"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.a) + " " + c.op + " " + show(c.b));
        EXPECT_EQ(compare_values(c.a, c.b, *compare_op_from_text(c.op)), c.expected);
    }
}

// Setting an existing name replaces its value in place: after a, b, a, c there are three entries,
// with a still first and holding 3.
TEST(ExpressionValue, ContextSetKeepsPositionsAndCopiesDeeply) {
    ExpressionContext context;
    context_set(context, "a", num(1));
    context_set(context, "b", num(2));
    context_set(context, "a", num(3));
    context_set_str(context, std::string_view("c"), num(4));
    // An ASSERT, because the lines below index the entries and must not run on a shorter list.
    ASSERT_EQ(context.size(), 3u);
    EXPECT_EQ(context[0].name, "a");
    EXPECT_EQ(show(context[0].value), "3");
    EXPECT_EQ(context[1].name, "b");
    EXPECT_EQ(context[2].name, "c");
    EXPECT_EQ(context_get(context, "A"), nullptr);

    Value original = arr({obj({{"k", str("v")}})});
    Value copy = value_clone(original);
    // The change is made two levels down, inside an object inside the array, so a clone that
    // shared inner parts would show it in the original.
    copy.as_array()[0].as_object()[0].value = str("changed");
    EXPECT_EQ(show(original), "[{k: 'v'}]");

    Value bound = Value::function(Builtin::bound(Method::Join, arr({num(1)})));
    Value bound_copy = bound;
    EXPECT_TRUE(values_equal(bound, bound_copy));
    // A plain copy of a bound function owns its receiver too: equal in content, but at another
    // address.
    EXPECT_NE(&bound.as_function().receiver(), &bound_copy.as_function().receiver());
}

}  // namespace
}  // namespace cnc::gcode
