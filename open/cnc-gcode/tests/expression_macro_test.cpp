/*
 * Exercises the two ways a G-code line meets the expression language: substitute_expressions
 * replaces bracketed expressions in a line with their values, and execute_statement runs an
 * assignment against a context of named values. The tests share a fixture whose context starts
 * with four variables, and they compare results as plain strings. A statement changes the context
 * in place, so a later substitution reads what it stored. The later tests cover the limits on line
 * breaks, nesting, array growth and total size, where a refused call has to return a message and
 * not store the new value.
 */
#include <gtest/gtest.h>

#include <string>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::arr;
using testing::num;
using testing::obj;
using testing::show;
using testing::str;

// gtest builds a new fixture object for each test, so what one test stores in the context does not
// reach the next.
class MacroExpression : public ::testing::Test {
protected:
    MacroExpression() {
        // The order of these four calls shows up in the expected strings of StatementEffects, and
        // StoreAtPath expects exactly four entries. A variable added or moved here means changing
        // those too.
        context_set(context, "xmin", num(0));
        context_set(context, "ymax", num(20));
        context_set(context, "s", str("a"));
        context_set(context, "o", obj({{"p", num(1)}}));
    }

    // An error is folded into the returned text, so one string comparison covers both outcomes and
    // a failing case prints the message.
    std::string substitute(std::string_view line) const {
        auto r = substitute_expressions(line, context);
        return r ? *r : "error: " + r.error().message;
    }

    // The context after the statement, written as name = value lines.
    std::string after(std::string_view statement) {
        // Working on a copy keeps the rows of the case table independent: "x = 1" in one row
        // leaves no x for the next.
        ExpressionContext copy = context;
        (void)execute_statement(statement, copy);
        // The result of the statement is dropped on purpose, since refused statements such as "var
        // v = 1" are listed too and must show an unchanged context. Every entry ends in "; ", the
        // last one included, which is why the expected strings end in a space.
        std::string out;
        for (const auto& entry : copy) out += entry.name + " = " + show(entry.value) + "; ";
        return out;
    }

    ExpressionContext context;
};

TEST_F(MacroExpression, SubstitutesBrackets) {
    // A bracket runs to the first "]", even inside quotes or a nested array. In "X[[1, 2][0]]" the
    // first piece is "[1, 2", which does not parse and is copied with its brackets, then "[0]"
    // becomes 0 and the last "]" is plain text, giving "X[[1, 2]0]". Expressions that fail, such
    // as an unknown name or an assignment, are copied the same way and are not an error. With "1;
    // 2" only the part before the semicolon gives the value.
    const std::pair<const char*, const char*> cases[] = {
        {"G0 X[xmin] Y[ymax + 5]", "G0 X0 Y25"},
        {"G0 X[xmin + 0.1 + 0.2]", "G0 X0.30000000000000004"},
        {"G0 X[nothing]", "G0 X[nothing]"},
        {"G0 X[o.q]", "G0 X[o.q]"},
        {"G0 X[null]", "G0 Xnull"},
        {"G0 X[o]", "G0 X[object Object]"},
        {"G0 X[true]", "G0 Xtrue"},
        {"; note [s]", "; note a"},
        {"(comment [ymax])", "(comment 20)"},
        {"G0 X[1", "G0 X[1"},
        {"G0 [] X1", "G0 [] X1"},
        {"G0 [][s]", "G0 []a"},
        {"G0 X[[1, 2][0]]", "G0 X[[1, 2]0]"},
        {"[s][s]", "aa"},
        {"[s]x[", "ax["},
        {"]x[s]", "]xa"},
        {"X[ymax/2]Y[(1 > 0) ? 1 : 2]", "X10Y1"},
        {"X[ 'a]b' ]", "X[ 'a]b' ]"},
        {"X[s + '[s]']", "X[s + '[s]']"},
        {"X[x = 1]", "X[x = 1]"},
        {"X[1; 2]", "X1"},
        {"no brackets", "no brackets"},
        {"", ""},
        {"X[1/0] Y[-1e-7]", "XInfinity Y-1e-7"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(substitute(line), expected);
    }
}

TEST_F(MacroExpression, UnclosedBracketsAreCopiedInOnePass) {
    // Searching for a "]" again from each of a million "[" would stall the
    // expansion for minutes.
    const std::string line = "G0 X" + std::string(1 << 20, '[') + "1";
    // The line holds 1048576 opening brackets and no closing one, so all of it is plain text.
    EXPECT_EQ(substitute(line), line);
}

TEST_F(MacroExpression, ToolChangeLines) {
    context_set(context, "modal", obj({{"wcs", str("G55")}}));
    context_set(context, "touch_plate_height", num(10));
    // Functions are ordinary context values. The bracket calls this one with modal.wcs, which is
    // "G55", and gets 2 for the P word.
    context_set(context, "mapWCSToPValue", map_wcs_to_p_value_function());
    context_set(context, "_modal_spindle", str("M3"));
    EXPECT_EQ(substitute("G10 L20 P[mapWCSToPValue(modal.wcs)] Z[touch_plate_height]"), "G10 L20 P2 Z10");
    EXPECT_EQ(substitute("[_modal_spindle]"), "M3");

    // A statement line carries its value to the following lines.
    context_set(context, "posx", num(12.5));
    // This runs on the fixture's own context and not on a copy, because the next line has to see
    // _posx.
    ASSERT_TRUE(execute_statement("_posx=posx", context));
    EXPECT_EQ(substitute("G0 X[_posx]"), "G0 X12.5");
}

TEST_F(MacroExpression, StatementEffects) {
    // Commas separate assignments that run left to right on the same context: 20 becomes 15, 30,
    // 10 and then 2 in the "ymax -= 5" row. A semicolon ends the statement, so y is not set in "x
    // = 1; y = 2". An operator without support, such as "**=", stores undefined. A path replaces
    // what is in its way: "o.p[1] = 5" turns the number p into an array, and a named key turns an
    // array into an object. Only a plain index makes an array, so '01' makes an object key.
    const std::pair<const char*, const char*> cases[] = {
        {"x = 1, y = x + 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; x = 1; y = 2; "},
        {"x = 1; y = 2", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; x = 1; "},
        {"ymax += 5", "xmin = 0; ymax = 25; s = 'a'; o = {p: 1}; "},
        {"ymax -= 5, ymax *= 2, ymax /= 3, ymax %= 4",
         "xmin = 0; ymax = 2; s = 'a'; o = {p: 1}; "},
        {"ymax &= 6, xmin |= 5, xmin ^= 1", "xmin = 4; ymax = 4; s = 'a'; o = {p: 1}; "},
        {"s += 1", "xmin = 0; ymax = 20; s = 'a1'; o = {p: 1}; "},
        {"ymax **= 2", "xmin = 0; ymax = undefined; s = 'a'; o = {p: 1}; "},
        {"ymax <<= 2", "xmin = 0; ymax = undefined; s = 'a'; o = {p: 1}; "},
        {"ymax >>>= 2", "xmin = 0; ymax = undefined; s = 'a'; o = {p: 1}; "},
        {"z = nothing", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; z = undefined; "},
        {"z += 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; z = NaN; "},
        {"o.q.r = 2", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1, q: {r: 2}}; "},
        {"t[2] = 'x'", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; t = [undefined, undefined, 'x']; "},
        {"o.p[1] = 5", "xmin = 0; ymax = 20; s = 'a'; o = {p: [undefined, 5]}; "},
        {"o['p'] = 5", "xmin = 0; ymax = 20; s = 'a'; o = {p: 5}; "},
        {"o[1 + 1] = 5", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1, 2: 5}; "},
        {"o[nothing] = 5", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1, undefined: 5}; "},
        {"arr = [1, 2], arr.n = 3", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; arr = {0: 1, 1: 2, n: 3}; "},
        {"arr = [1, 2], arr[2] = 3", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; arr = [1, 2, 3]; "},
        {"t['01'] = 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; t = {01: 1}; "},
        {"t[''] = 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; t = {: 1}; "},
        {"s.x = 1", "xmin = 0; ymax = 20; s = {x: 1}; o = {p: 1}; "},
        {"this.x = 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; x = 1; "},
        {"a = b = 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; a = undefined; "},
        {"f()", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; "},
        {"1 + 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; "},
        {"var v = 1", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; "},
        {"x = 1, f(), y = 2", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; x = 1; y = 2; "},
        {"x = ymax > 10 ? 'far' : 'near'", "xmin = 0; ymax = 20; s = 'a'; o = {p: 1}; x = 'far'; "},
    };
    for (const auto& [statement, expected] : cases) {
        SCOPED_TRACE(statement);
        EXPECT_EQ(after(statement), expected);
    }
}

TEST_F(MacroExpression, StatementSuccess) {
    EXPECT_TRUE(execute_statement("x = 1", context));
    // There is no f to call, yet the statement succeeds: a failed evaluation is not an error here,
    // while text that does not parse is.
    EXPECT_TRUE(execute_statement("f()", context));
    auto refused = execute_statement("var v = 1", context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot parse the statement var v = 1");
}

TEST_F(MacroExpression, StoreAtPath) {
    const std::vector<std::string> none;
    ASSERT_TRUE(store_at_path(context, none, num(1)));
    // An empty path succeeds without storing anything, so only the fixture's four variables are
    // there.
    EXPECT_EQ(context.size(), 4u);
    // The key "0" is an index, so n is created as an array, and its first element becomes the
    // object that holds k.
    const std::vector<std::string> path = {"n", "0", "k"};
    ASSERT_TRUE(store_at_path(context, path, num(1)));
    EXPECT_EQ(show(*context_get(context, "n")), "[{k: 1}]");
}

// Input that would harm the server is refused with a message instead.
TEST_F(MacroExpression, ValueHoldingALineBreakIsRefused) {
    context_set(context, "coolant", str("M7\nM8"));
    context_set(context, "cr", str("M7\rM8"));
    // Covers a break from a variable, a carriage return, a raw break inside a template and an
    // escaped one inside quotes. Any of them would split one line of G-code in two.
    for (const char* line : {"[coolant]", "G0 X1 [cr]", "[`a\nb`]", "['a\\nb']"}) {
        SCOPED_TRACE(line);
        auto r = substitute_expressions(line, context);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("holds a line break"), std::string::npos) << r.error().message;
        // The third case has a real line break in its source text, so the message cannot quote the
        // expression unchanged.
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
    }
    auto r = substitute_expressions("[coolant]", context);
    EXPECT_EQ(r.error().message, "cannot expand [coolant]: its value holds a line break");
    // Other white space passes.
    context_set(context, "tab", str("M7\tM8"));
    EXPECT_EQ(substitute("[tab]"), "M7\tM8");
}

TEST_F(MacroExpression, DeepNestingIsRefused) {
    const std::string deep = std::string(1000, '(') + "1" + std::string(1000, ')');
    auto r = substitute_expressions("G0 X[" + deep + "]", context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 16), "cannot expand [(");
    EXPECT_NE(r.error().message.find("nests deeper than 256 levels"), std::string::npos);

    auto s = execute_statement("x = " + deep, context);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("nests deeper than 256 levels"), std::string::npos);
    // The refusal comes before the store, so x does not exist afterwards, not even as undefined.
    EXPECT_EQ(context_get(context, "x"), nullptr);

    // Values nested one level per line stop at the limit too.
    ASSERT_TRUE(execute_statement("v = 1", context));
    std::expected<void, ExpressionError> last;
    int lines = 0;
    // A default std::expected<void, E> holds success, which lets the loop start. Each pass wraps v
    // in one more array, and lines also counts the refused pass, hence kMaxValueDepth + 1 below.
    for (; lines < 1000 && last; ++lines) last = execute_statement("v = [v]", context);
    ASSERT_FALSE(last);
    EXPECT_EQ(lines, static_cast<int>(kMaxValueDepth) + 1);
    EXPECT_EQ(last.error().message, "cannot run the statement v = [v]: it nests deeper than 256 levels");
}

TEST_F(MacroExpression, ArrayGrowthByIndexIsCapped) {
    auto r = execute_statement("a[1000000000] = 1", context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "cannot store a[1000000000]: an index assignment may grow an array to at most 65536 elements");
    EXPECT_EQ(context_get(context, "a"), nullptr);

    ASSERT_TRUE(execute_statement("b = [1]", context));
    // The index has far more digits than a 64-bit integer can hold. It must still be refused as
    // too large, and neither wrap round nor become an object key.
    EXPECT_FALSE(execute_statement("b['99999999999999999999999'] = 1", context));
    EXPECT_EQ(show(*context_get(context, "b")), "[1]");
    // Storing here would first replace the number o.p by an object. The check has to come before
    // any such change, so that o is still {p: 1}.
    EXPECT_FALSE(execute_statement("o.p.q[70000] = 1", context));
    EXPECT_EQ(show(*context_get(context, "o")), "{p: 1}");

    // Index 65535 gives exactly 65536 elements, the largest size allowed.
    ASSERT_TRUE(execute_statement("c[65535] = 1", context));
    EXPECT_EQ(context_get(context, "c")->as_array().size(), 65536u);
}

TEST_F(MacroExpression, GrowingValuesLineByLineIsRefused) {
    // Doubling a text on every line would need terabytes after 40 lines.
    ASSERT_TRUE(execute_statement("t = 'xxxxxxxxxxxxxxxx'", context));
    std::expected<void, ExpressionError> last;
    int lines = 0;
    for (; lines < 64 && last; ++lines) last = execute_statement("t = t + t", context);
    ASSERT_FALSE(last);
    // The text has 16 * 2^n characters after n lines. The bound is 16777216, as the quarter used
    // below shows, so the 21st doubling would pass it at the latest.
    EXPECT_LT(lines, 24);
    EXPECT_LE(context_get(context, "t")->as_string().size(), kMaxValueUnits);

    // Many variables that are each within the bound, together are not.
    ExpressionContext many;
    ASSERT_TRUE(execute_statement("u = '" + std::string(1000, 'u') + "'", many));
    // Twelve doublings of 1000 characters give 4096000, below the bound for a single value. The 32
    // copies tried next would come to about 131 million characters, so one of them has to be
    // refused.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(execute_statement("u = u + u", many));
    ASSERT_EQ(context_get(many, "u")->as_string().size(), 4096000u);
    bool refused = false;
    for (int i = 0; i < 32 && !refused; ++i) {
        refused = !execute_statement("copy" + std::to_string(i) + " = u", many);
    }
    EXPECT_TRUE(refused);

    // Each read of a variable is a copy, and an expression can hold many at
    // once: 40 copies of a quarter of the bound would take 40 times its size.
    ExpressionContext quarter;
    context_set(quarter, "m", str(std::string(kMaxValueUnits / 4, 'm')));
    std::string arguments = "m";
    std::string nested = "m";
    for (int i = 0; i < 40; ++i) {
        arguments += ", m";
        // Each level keeps its left m while the right side is evaluated, so the innermost
        // comparison runs with 40 copies held at once. In the argument list the copies pile up
        // side by side instead.
        nested = "m == (" + nested + ")";
    }
    EXPECT_FALSE(execute_statement("n = Math.max(" + arguments + ")", quarter));
    EXPECT_EQ(context_get(quarter, "n"), nullptr);
    auto held = substitute_expressions("X[" + nested + "]", quarter);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().message.find("add up to more than"), std::string::npos) << held.error().message;
    // Two copies of 4194304 characters and their joined text still fit, which shows that the bound
    // does not refuse ordinary use of a large value.
    EXPECT_EQ(substitute_expressions("X[(m + m).length]", quarter).value_or(""), "X8388608");
    // The brackets of a line, and the parts of a statement, share the bound.
    std::string brackets;
    std::string keys = "k";
    for (int i = 0; i < 40; ++i) {
        // Each bracket yields only a short number, so the result stays small. The refusal has to
        // come from adding up the reads of m over the whole line, and likewise over the 40 keys of
        // the statement.
        brackets += "[m.length]";
        keys += "[m.length > 0]";
    }
    EXPECT_FALSE(substitute_expressions(brackets, quarter));
    EXPECT_FALSE(execute_statement(keys + " = 1", quarter));
    EXPECT_EQ(context_get(quarter, "k"), nullptr);

    // A line whose brackets add up past the bound is refused as a whole.
    ExpressionContext small;
    context_set(small, "m", str(std::string(kMaxValueUnits / 4, 'm')));
    // Five quarters make 20971520 characters against a bound of 16777216, so this is about the
    // length of the output line.
    auto line = substitute_expressions("[m][m][m][m][m]", small);
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().message.find("the line would be longer than"), std::string::npos);
}

}  // namespace
}  // namespace cnc::gcode
