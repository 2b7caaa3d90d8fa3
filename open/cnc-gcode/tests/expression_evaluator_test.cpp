/*
 * Pins what the expression language accepts and what each form evaluates to. A fixture supplies a
 * small context of named values, and most cases evaluate a text against it and compare the printed
 * result. Other tests change or copy that context to check name lookup and that evaluation leaves
 * it alone. The last two go to the evaluator directly, because they need the exact failure kind
 * for trees that are too tall and values that are too large.
 */
#include <gtest/gtest.h>

#include <string>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::arr;
using testing::evaluated;
using testing::num;
using testing::obj;
using testing::str;

// A new fixture is built for each test, so a test may change the context without affecting the
// others.
class ExpressionEvaluator : public ::testing::Test {
protected:
    ExpressionEvaluator() {
        context_set(context, "x", num(10));
        context_set(context, "s", str("abc"));
        context_set(context, "a", arr({num(1), num(2), num(3)}));
        // The null member lets o.n.x fail, whereas o.missing simply gives undefined.
        context_set(context, "o", obj({{"k", str("v")}, {"n", Value::null()}}));
        // "this" is an ordinary context entry, so it has a value only because it is set here.
        context_set(context, "this", obj({{"id", num(7)}}));
        // The word undefined is not a known name in expressions, so the value has to come in under
        // another one.
        context_set(context, "u", Value::undefined());
    }
    std::string eval(std::string_view text) const { return evaluated(text, context); }

    ExpressionContext context;
};

struct EvalCase {
    const char* text;
    const char* result;  // "failure" when the evaluation must fail
};

TEST_F(ExpressionEvaluator, Results) {
    // Both sides of && and || are evaluated even when the left one decides, so an unknown name on
    // the right fails; a conditional evaluates just the branch it takes. Bitwise operators work on
    // 32 bits: 4294967295 | 0 is -1. An index must be in plain decimal form, so a['2'] works and
    // s['01'] does not, and 2^64 must not wrap round to element 0. Strings count code points, so
    // an emoji has length 1. An array is not equal even to itself. A repeated key keeps its first
    // position and its last value.
    const EvalCase cases[] = {
        {"x + 1", "11"},
        {"x + '1'", "'101'"},
        {"'3' * '4'", "12"},
        {"7 % -3", "1"},
        {"-7 % 3", "-1"},
        {"5 % 0", "NaN"},
        {"5 % (1/0)", "5"},
        {"(1/0) % 5", "NaN"},
        {"-0 % 5", "-0"},
        {"s.length", "3"},
        {"s[1]", "'b'"},
        {"s[5]", "undefined"},
        {"s['01']", "undefined"},
        {"s[-1]", "undefined"},
        {"s[1.0]", "'b'"},
        {"s.charAt", "undefined"},
        {"s.charAt(0)", "failure"},
        {"a.length", "3"},
        {"a[2]", "3"},
        {"a['2']", "3"},
        {"a[3]", "undefined"},
        {"a[' 1']", "undefined"},
        {"a[18446744073709551616]", "undefined"},
        {"a.join('-')", "'1-2-3'"},
        {"a.join()", "'1,2,3'"},
        {"a.toString", "undefined"},
        {"o.k", "'v'"},
        {"o.missing", "undefined"},
        {"o.n.x", "failure"},
        {"u.x", "failure"},
        {"o['k']", "'v'"},
        {"this.id", "7"},
        {"Math.max(1, x, 3)", "10"},
        {"Math.PI.toFixed(2)", "'3.14'"},
        {"this", "{id: 7}"},
        {"JSON.stringify(1)", "'1'"},
        {"x > 5 ? 'big' : nothing", "'big'"},
        {"x < 5 ? nothing : 'small'", "'small'"},
        {"x > 5 || nothing", "failure"},
        {"0 && nothing", "failure"},
        {"nothing", "failure"},
        {"undefined", "failure"},
        {"NaN", "failure"},
        {"Infinity", "failure"},
        {"0/0", "NaN"},
        {"1/0", "Infinity"},
        {"-1/0", "-Infinity"},
        {"typeof x", "failure"},
        {"void 0", "failure"},
        {"delete o.k", "failure"},
        {"2 ** 3", "failure"},
        {"1 << 2", "failure"},
        {"1 >> 2", "failure"},
        {"-1 >>> 0", "failure"},
        {"'k' in o", "failure"},
        {"o instanceof o", "failure"},
        {"x = 5", "failure"},
        {"(1, 2)", "failure"},
        {"x => x", "failure"},
        {"new Date()", "failure"},
        {"~~3.7", "3"},
        {"~5", "-6"},
        {"~-1", "0"},
        {"~2147483648", "2147483647"},
        {"~(1/0)", "-1"},
        {"~'x'", "-1"},
        {"5 & 3", "1"},
        {"5 | 3", "7"},
        {"5 ^ 3", "6"},
        {"4294967295 | 0", "-1"},
        {"'\u00e9'.length", "1"},
        {"'\U0001F600'.length", "1"},
        {"'a\U0001F600b'[1]", "'\U0001F600'"},
        {"'a\U0001F600b'[2]", "'b'"},
        {"'B' < 'a'", "true"},
        {"[2] > 1", "true"},
        {"null >= 0", "true"},
        {"null == 0", "false"},
        {"`${x}px`", "'10px'"},
        {"`${u}|${o.n}|${a}`", "'undefined|null|1,2,3'"},
        {"({}).toString", "undefined"},
        {"({}).toString()", "failure"},
        {"s.toUpperCase()", "'ABC'"},
        {"' a '.trim()", "'a'"},
        {"(1.005).toFixed(2)", "'1.00'"},
        {"(255).toString(16)", "failure"},
        {"(255).toString()", "'255'"},
        {"true.toString()", "'true'"},
        {"s.toString(10)", "'abc'"},
        {"null.x", "failure"},
        {"x()", "failure"},
        {"Math.abs", "function"},
        {"Math.abs.x", "undefined"},
        {"!x", "false"},
        {"!''", "true"},
        {"+'  12 '", "12"},
        {"+[]", "0"},
        {"-''", "-0"},
        {"-'x'", "NaN"},
        {"-0", "-0"},
        {"1 + '2'", "'12'"},
        {"1 + true", "2"},
        {"[1] + 1", "'11'"},
        {"null + 1", "1"},
        {"o.missing + 1", "NaN"},
        {"({}) + 1", "'[object Object]1'"},
        {"[1, [2, 3]] + ''", "'1,2,3'"},
        {"0 && 'x'", "0"},
        {"1 && 'x'", "'x'"},
        {"'' || 'y'", "'y'"},
        {"'a' || 'y'", "'a'"},
        {"'1' === 1", "false"},
        {"'1' == 1", "true"},
        {"1 !== 1", "false"},
        {"a == a", "false"},
        {"a === a", "false"},
        {"[1, 'a', null, true]", "[1, 'a', null, true]"},
        {"({a: 1, b: 2, a: 3})", "{a: 3, b: 2}"},
        {"({x})", "{x: 10}"},
        {"({y})", "failure"},
        {"Number", "function"},
        {"parseInt('12px')", "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Negative zero prints as -0, so the comparison also catches a lost sign.
        EXPECT_EQ(eval(c.text), c.result);
    }
}

TEST_F(ExpressionEvaluator, TheContextHidesAGlobal) {
    EXPECT_EQ(eval("Math.PI"), "3.141592653589793");
    context_set(context, "Math", num(1));
    EXPECT_EQ(eval("Math"), "1");
    // The context entry replaces the whole global, so its members are gone too; a member of the
    // number 1 is undefined and not a failure.
    EXPECT_EQ(eval("Math.PI"), "undefined");
}

// The first three texts try to assign and the rest only read. Their results do not matter here,
// just what is left in the context afterwards.
TEST_F(ExpressionEvaluator, TheContextIsNeverChanged) {
    const ExpressionContext before = context;
    for (const char* text : {"x = 1", "o.k += 'w'", "a[5] = 1", "x", "s.length"}) {
        (void)eval(text);
    }
    // Stops on a different size, since the loop indexes both lists together.
    ASSERT_EQ(context.size(), before.size());
    for (std::size_t i = 0; i < context.size(); ++i) {
        // A comparison by content is needed, because === in the language is false for an array and
        // itself.
        EXPECT_TRUE(values_equal(context[i].value, before[i].value)) << context[i].name;
    }
}

TEST_F(ExpressionEvaluator, BoundedByTheHeightOfItsTree) {
    // A tree made by hand, taller than any the parser gives out.
    Expr e;
    e.kind = Expr::Kind::Literal;
    e.literal = num(1);
    // Each pass moves the tree so far under a new minus, which adds a level without copying what
    // is below.
    for (int i = 0; i < 5000; ++i) {
        Expr node;
        node.kind = Expr::Kind::Unary;
        node.text = "-";
        node.children.push_back(std::move(e));
        e = std::move(node);
    }
    // There is no text to parse, so this calls evaluate directly, which also exposes the kind of
    // failure.
    auto v = evaluate(e, context);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), ExpressionFailure::NestingLimit);
    // Take it apart from the leaf up, so that the test itself does not
    // recurse 5000 levels deep.
    while (!e.children.empty()) {
        // The child goes through a local first, because assigning it straight to e would replace
        // the node that still owns it. Each pass frees one level.
        Expr child = std::move(e.children[0]);
        e = std::move(child);
    }
}

TEST_F(ExpressionEvaluator, ValuesThatGrowPastTheSizeLimitFail) {
    ExpressionContext big;
    // One m is within the limit, but two together exceed it whether the limit is odd or even: for
    // a limit of 10, m has 6 units and two make 12.
    context_set(big, "m", str(std::string(kMaxValueUnits / 2 + 1, 'm')));
    context_set(big, "four", arr({num(1), num(2), num(3), num(4)}));
    const char* texts[] = {
        "m + m",
        "`${m}${m}`",
        "[m, m]",
        "({a: m, b: m})",
        "[m, m].join()",
        "four.join(m)",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Parsing is checked separately, so a failure below can only come from evaluation.
        auto e = parse_expression(text);
        ASSERT_TRUE(e);
        auto v = evaluate(*e, big);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), ExpressionFailure::SizeLimit);
    }
    // Repeated joins would grow geometrically with a short text.
    std::string text = "'xx'";
    // A join of four digits with a separator of length L has length 3L + 4, so lengths run 2, 10,
    // 34, 106 and roughly triple each time. The source grows by just 16 characters per level, so
    // limiting the text would not bound the result.
    for (int i = 0; i < 40; ++i) text = "[1,2,3,4].join(" + text + ")";
    auto e = parse_expression(text);
    // Forty levels still parse, which leaves the size of the value as the limit being tested.
    ASSERT_TRUE(e);
    auto v = evaluate(*e, context);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), ExpressionFailure::SizeLimit);
}

}  // namespace
}  // namespace cnc::gcode
