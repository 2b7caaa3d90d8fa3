/*
 * Checks the functions that expressions can call, mostly by evaluating short texts and comparing
 * the printed result. The large table covers number parsing, Math, JSON, string and array methods,
 * and the mapping from work coordinate names to numbers. Two further tests call the C++ functions
 * directly, for the clock, whose value cannot be written in a table, and for values that
 * expression text cannot spell. The names the table needs beyond the built-in ones must be in the
 * context before it runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numbers>
#include <string>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::evaluated;
using testing::num;
using testing::str;

// The result is the printed form: strings carry single quotes, so 'null' is text and null is the
// value, and "failure" means that evaluation gave no value.
struct CallCase {
    const char* text;
    const char* result;
};

TEST(ExpressionBuiltins, Results) {
    ExpressionContext context;
    // This function is reached through a context entry, under the name the expressions call.
    context_set(context, "mapWCSToPValue", map_wcs_to_p_value_function());
    // Holds a real tab character, so JSON.stringify has to turn it into a backslash and a t.
    context_set(context, "tab", str("a\tb"));
    // Rows worth knowing before a change: parseFloat keeps the longest valid prefix, so '1e+'
    // gives 1. The radix 4294967298 wraps modulo 2^32 to 2, so '11' gives 3. Math.round follows
    // floor(x + 0.5): -2.5 gives -2, and 0.49999999999999994 gives 1 because the sum rounds to 1.
    // The argument of toFixed is truncated, so 100.9 means 100 digits and a length of 102, while
    // -0.5 means none. parseFloat skips U+FEFF, but trim keeps it. Neither o nor nothing is in
    // this context, so using them fails.
    const CallCase cases[] = {
        {"parseFloat('  -1.5e2abc')", "-150"},
        {"parseFloat('Infinityx')", "Infinity"},
        {"parseFloat('-Infinity')", "-Infinity"},
        {"parseFloat('inf')", "NaN"},
        {"parseFloat('3.5mm')", "3.5"},
        {"parseFloat('.5')", "0.5"},
        {"parseFloat('5.')", "5"},
        {"parseFloat('1e3x')", "1000"},
        {"parseFloat('1e')", "1"},
        {"parseFloat('1e+')", "1"},
        {"parseFloat('x1')", "NaN"},
        {"parseFloat('-0')", "-0"},
        {"parseFloat('\\u00a0\\ufeff7')", "7"},
        {"parseFloat('--1')", "NaN"},
        {"parseFloat([' 2', 3])", "2"},
        {"parseFloat()", "NaN"},
        {"parseInt('  -0x1F')", "-31"},
        {"parseInt('0x1F', 10)", "0"},
        {"parseInt('0x1F', 16)", "31"},
        {"parseInt('z', 36)", "35"},
        {"parseInt('')", "NaN"},
        {"parseInt()", "NaN"},
        {"parseInt('08')", "8"},
        {"parseInt('0x1f')", "31"},
        {"parseInt('12px')", "12"},
        {"parseInt(' 42')", "42"},
        {"parseInt('ff', 16)", "255"},
        {"parseInt('1', 37)", "NaN"},
        {"parseInt('1', 1)", "NaN"},
        {"parseInt('11', 4294967298)", "3"},
        {"parseInt('0x')", "NaN"},
        {"parseInt('-0')", "-0"},
        {"parseInt(12.9)", "12"},
        {"parseInt('1e3')", "1"},
        {"Number()", "0"},
        {"Number('  12  ')", "12"},
        {"Number('12px')", "NaN"},
        {"Number(null)", "0"},
        {"Number([5])", "5"},
        {"String([1, [2]])", "'1,2'"},
        {"String(null)", "'null'"},
        {"String()", "''"},
        {"String(String)", "'function () { [native code] }'"},
        {"Boolean('')", "false"},
        {"Boolean('0')", "true"},
        {"Boolean([])", "true"},
        {"Boolean()", "false"},
        {"Math.round(-0.5)", "0"},
        {"Math.round(2.5)", "3"},
        {"Math.round(-2.5)", "-2"},
        {"Math.round(0.49999999999999994)", "1"},
        {"Math.max()", "-Infinity"},
        {"Math.min()", "Infinity"},
        {"Math.max(1, 'x', 3)", "NaN"},
        {"Math.max(1, '7', 3)", "7"},
        {"Math.min(4, 2, [3])", "2"},
        {"Math.sign(-3)", "-1"},
        {"Math.sign(-0)", "-0"},
        {"Math.sign(0/0)", "NaN"},
        {"Math.sign(1e-300)", "1"},
        {"Math.hypot(3, 4)", "5"},
        {"Math.hypot()", "-0"},
        {"Math.atan2(1, 1)", "0.7853981633974483"},
        {"Math.atan2(1, 0)", "1.5707963267948966"},
        {"Math.abs(-0)", "0"},
        {"Math.abs('-2')", "2"},
        {"Math.sqrt('x')", "NaN"},
        {"Math.sqrt(2)", "1.4142135623730951"},
        {"Math.cbrt(27)", "3"},
        {"Math.pow(2, 10)", "1024"},
        {"Math.pow(2)", "NaN"},
        {"Math.floor(-1.5)", "-2"},
        {"Math.ceil(-0.5)", "-0"},
        {"Math.trunc(-1.7)", "-1"},
        {"Math.log10(1000)", "3"},
        {"Math.log2(8)", "3"},
        {"Math.log(1)", "0"},
        {"Math.exp(0)", "1"},
        {"Math.cos(0)", "1"},
        {"Math.acos(2)", "NaN"},
        {"Math.PI", "3.141592653589793"},
        {"JSON.stringify({a: [1, Math.abs, 0/0], b: Math.abs, c: 'x\"y'})", "'{\"a\":[1,null,null],\"c\":\"x\\\"y\"}'"},
        {"JSON.stringify(tab)", "'\"a\\tb\"'"},
        {"JSON.stringify()", "undefined"},
        {"JSON.stringify(Math.abs)", "undefined"},
        {"JSON.stringify(nothing)", "failure"},
        {"JSON.stringify(null)", "'null'"},
        {"JSON.stringify(-0)", "'0'"},
        {"JSON.stringify(1/0)", "'null'"},
        {"JSON.stringify([])", "'[]'"},
        {"JSON.stringify({})", "'{}'"},
        {"JSON.stringify('\\u0001\\u001f\\u007f\\b\\f\\n\\r\\\\')", "'\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\\\\"'"},
        {"JSON.stringify('\u00e9')", "'\"\u00e9\"'"},
        {"JSON.stringify({a: 1}, null, 2)", "'{\"a\":1}'"},
        {"JSON.stringify(Math)",
         "'{\"E\":2.718281828459045,\"LN10\":2.302585092994046,\"LN2\":0.6931471805599453,"
         "\"LOG10E\":0.4342944819032518,\"LOG2E\":1.4426950408889634,\"PI\":3.141592653589793,"
         "\"SQRT1_2\":0.7071067811865476,\"SQRT2\":1.4142135623730951}'"},
        {"mapWCSToPValue('G55')", "2"},
        {"mapWCSToPValue('G54')", "1"},
        {"mapWCSToPValue('G59')", "6"},
        {"mapWCSToPValue('g55')", "0"},
        {"mapWCSToPValue('G59.1')", "0"},
        {"mapWCSToPValue('G53')", "0"},
        {"mapWCSToPValue(['G56'])", "3"},
        {"mapWCSToPValue()", "0"},
        {"(2.345).toFixed(2)", "'2.35'"},
        {"(1e21).toFixed(2)", "'1e+21'"},
        {"(1).toFixed(101)", "failure"},
        {"(1).toFixed(-1)", "failure"},
        {"(1).toFixed(100.9).length", "102"},
        {"(1).toFixed(-0.5)", "'1'"},
        {"(1.5).toFixed()", "'2'"},
        {"(1.5).toFixed('x')", "'2'"},
        {"(1).toFixed(1/0)", "failure"},
        {"(12).toString()", "'12'"},
        {"(12).toString(10)", "'12'"},
        {"(12).toString('10')", "'12'"},
        {"(12).toString([][0])", "'12'"},
        {"(12).toString(2)", "failure"},
        {"(0.1 + 0.2).toString()", "'0.30000000000000004'"},
        {"[1, [2, 3]].join(';')", "'1;2,3'"},
        {"[1, null, 'a'].join(' ')", "'1  a'"},
        {"[1, 2].join(null)", "'1null2'"},
        {"[1, 2].join(o)", "failure"},
        {"[].join()", "''"},
        {"'stra\u00dfe'.toUpperCase()", "'STRASSE'"},
        {"'\u039f\u0394\u039f\u03a3'.toLowerCase()", "'\u03bf\u03b4\u03bf\u03c2'"},
        {"'\u0130'.toLowerCase().length", "2"},
        {"'\u00c9t\u00c9'.toLowerCase()", "'\u00e9t\u00e9'"},
        {"'\u3000\u00a0 a\t\\n'.trim()", "'a'"},
        {"'\ufeffa\ufeff'.trim().length", "3"},
    };
    // One context serves every row, so a row must not depend on what another one did.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(evaluated(c.text, context), c.result);
    }
}

// The call is bracketed by two readings of the same clock, so the test needs no fixed time and no
// guess at how long the call takes.
TEST(ExpressionBuiltins, DateNowIsTheWallClockInMilliseconds) {
    using namespace std::chrono;
    // Whole milliseconds are taken on both sides, so a reading truncated in the same way cannot
    // fall outside them.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto v = call_builtin(Builtin(BuiltinKind::DateNow), {});
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_number());
    // Current millisecond counts are far below 2^53, so the conversion to double is exact and the
    // bounds stay strict.
    EXPECT_GE(v->as_number(), static_cast<double>(before));
    EXPECT_LE(v->as_number(), static_cast<double>(after));
    // Date.now has no fractional part, even where the system clock is finer than a millisecond.
    EXPECT_EQ(v->as_number(), std::trunc(v->as_number()));
}

// The values are built by hand because the name undefined does not evaluate in an expression.
TEST(ExpressionBuiltins, JsonStringifyLeavesOutWhatHasNoJsonForm) {
    Object entries;
    entries.push_back({"u", Value::undefined()});
    entries.push_back({"f", Value::function(Builtin(BuiltinKind::Number))});
    // Array elements without a JSON form become null so that later elements keep their positions;
    // object members are dropped together with their keys.
    entries.push_back({"a", Value::array({Value::undefined(), Value::function(Builtin(BuiltinKind::Number))})});
    EXPECT_EQ(json_stringify(Value::object(std::move(entries))), "{\"a\":[null,null]}");
    // At the top level there is nothing to drop the value from, so the result is empty instead of
    // a text.
    EXPECT_FALSE(json_stringify(Value::undefined()));
    // Control characters below 0x20 and the quote are escaped, while 0x7F and the two UTF-8 bytes
    // pass through unchanged.
    EXPECT_EQ(json_quote("\x01\x7f\xc3\xa9\""), "\"\\u0001\x7f\xc3\xa9\\\"\"");
}

}  // namespace
}  // namespace cnc::gcode
