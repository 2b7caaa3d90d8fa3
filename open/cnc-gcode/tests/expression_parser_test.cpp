/*
 * Checks the expression parser by writing each tree back as text and comparing it with the
 * expected form, then looks directly at tokens where that text would hide a detail. The closing
 * tests feed it deep and long input. Nesting of 200 levels has to parse, while far deeper input
 * has to fail with NestingLimit, whichever construct causes the depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::parsed;

struct ParseCase {
    const char* text;
    // Each binary operator is written with its own parentheses, which makes the grouping visible:
    // "1 - 2 - 3" gives "((1 - 2) - 3)", but "2 ** 3 ** 2" gives "(2 ** (3 ** 2))".
    const char* tree;  // "none" when the text must be refused
};

TEST(ExpressionParser, AcceptsAndRefuses) {
    // "<unsupported>" stands for constructs that parse but have no tree of their own, such as
    // arrow functions and "i++"; "none" means no tree at all. After a semicolon the rest is
    // dropped but still has to parse, so "a; b;" gives "a" while "a; +" is refused. A leading 0
    // means octal only if all digits allow it: "017" is 15, "019" is 19. Duplicate keys stay in
    // the tree as written.
    const ParseCase cases[] = {
        {"1 + 2 * 3", "(1 + (2 * 3))"},
        {"1 - 2 - 3", "((1 - 2) - 3)"},
        {"2 ** 3 ** 2", "(2 ** (3 ** 2))"},
        {"2 ** -2", "(2 ** -(2))"},
        {"-2 ** 2", "none"},
        {"(-2) ** 2", "none"},
        {"a || b && c | d ^ e & f == g < h << i + j * k",
         "(a || (b && (c | (d ^ (e & (f == (g < (h << (i + (j * k))))))))))"},
        {"a ? b : c ? d : e", "(a ? b : (c ? d : e))"},
        {"a = b += 1", "(a = (b += 1))"},
        {"a.b[c] >>>= 2", "(a.b[c] >>>= 2)"},
        {"a + 1 = 2", "none"},
        {"(a ? b : c) = 1", "none"},
        {"x.y[0](1, 2,)", "x.y[0](1, 2)"},
        {"f()", "f()"},
        {"f(,)", "none"},
        {"a, b", "(a, b)"},
        {"a; b;", "a"},
        {"a;;; b", "a"},
        {"a; +", "none"},
        {"a b", "none"},
        {"; a", "none"},
        {"", "none"},
        {"   ", "none"},
        {"{a: 1}", "none"},
        {"({a: 1, 'b': 2, 3: c, d})", "{a: 1, b: 2, 3: c, d: d}"},
        {"({1.50: x, class: 1, a: 1, a: 2,})", "{1.5: x, class: 1, a: 1, a: 2}"},
        {"({})", "{}"},
        {"({a: 1 b: 2})", "none"},
        {"({[a]: 1})", "none"},
        {"[1, , 2]", "none"},
        {"[1, 2,]", "[1, 2]"},
        {"[]", "[]"},
        {"a ?? b", "none"},
        {"a?.b", "none"},
        {"...a", "none"},
        {"a?.5:1", "none"},
        {"x => x * 2", "<unsupported>"},
        {"(a, b) => { return a }", "<unsupported>"},
        {"(a, (b)) => a", "<unsupported>"},
        {"() => { {} }", "<unsupported>"},
        {"x => { ", "none"},
        {"x => ", "none"},
        {"function f(a, b) { return a }", "<unsupported>"},
        {"function (a) a", "none"},
        {"new Date()", "<unsupported>"},
        {"i++", "<unsupported>"},
        {"++i", "<unsupported>"},
        {"--i", "<unsupported>"},
        {"tag`x`", "<unsupported>"},
        {"typeof x", "typeof(x)"},
        {"void 0", "void(0)"},
        {"delete a.b", "delete(a.b)"},
        {"!-+~x", "!(-(+(~(x))))"},
        {"a in b", "(a in b)"},
        {"a instanceof b", "(a instanceof b)"},
        {"var x = 1", "none"},
        {"let", "none"},
        {"a.class", "a.class"},
        {"a.if.for", "a.if.for"},
        {"a.", "none"},
        {"a.1", "none"},
        {"a[1", "none"},
        {"(1", "none"},
        {"this.x", "this.x"},
        {"true && false || null", "((true && false) || null)"},
        {"undefined", "undefined"},
        {"NaN + Infinity", "(NaN + Infinity)"},
        {"0x1F", "31"},
        {"0b101", "5"},
        {"0o17", "15"},
        {"017", "15"},
        {"019", "19"},
        {"09.5", "9.5"},
        {"00", "0"},
        {".5", "0.5"},
        {"1e3", "1000"},
        {"1.", "1"},
        {"1.e2", "100"},
        {"1..toString", "1.toString"},
        {"1.toString", "none"},
        {"1_000", "none"},
        {"1e", "none"},
        {"1e+", "none"},
        {"0b102", "none"},
        {"0x", "none"},
        {"0xg", "none"},
        {"3px", "none"},
        {"017e1", "none"},
        {"1e400", "Infinity"},
        {"'a\\x41\\u0042\\n'", "'aAB\n'"},
        {"'\\u{41}'", "none"},
        {"'\\ud800'", "none"},
        {"'\\x4'", "none"},
        {"'\\01'", "'01'"},
        {"'a\\\nb'", "'ab'"},
        {"'a\nb'", "none"},
        {"'abc", "none"},
        {"'abc\\", "none"},
        {"\"it's\"", "'it's'"},
        {"'\\q\\'\\\\\\`'", "'q'\\`'"},
        {"`a${b}c${'}'}`", "`a${b}c${'}'}`"},
        {"`${}`", "none"},
        {"`${a b}`", "none"},
        {"`${a`", "none"},
        {"`a", "none"},
        {"`$a ${ {a: 1}.a }`", "`$a ${{a: 1}.a}`"},
        {"`x${`in${y}`}z`", "`x${`in${y}`}z`"},
        {"`line\nbreak\\n`", "`line\nbreak\n`"},
        {"`\\${a}`", "`${a}`"},
        {"#", "none"},
        {"@a", "none"},
        {"a \\ b", "none"},
        {"\u00a9", "none"},
        {"\u00e9t\u00e9 + x\u0661", "(\u00e9t\u00e9 + x\u0661)"},
        {"$a + _b", "($a + _b)"},
        {"\u00a0a\u2028+\ufeffb\u3000", "(a + b)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text), c.tree);
    }
}

TEST(ExpressionParser, NulEscape) {
    auto e = parse_expression("'\\0'");
    ASSERT_TRUE(e);
    // The text is built by length because a "\0" literal would be read as an empty C string. For
    // the same reason this case could not show its result in the table above.
    EXPECT_EQ(e->literal.as_string(), std::string(1, '\0'));
}

TEST(ExpressionParser, TokensOfATemplate) {
    auto tokens = tokenize_expression("`a${b}c${'}'}`");
    ASSERT_TRUE(tokens);
    // A whole template is one token, and its embedded expressions are kept as source text inside
    // its parts.
    ASSERT_EQ(tokens->size(), 1u);
    const auto& parts = (*tokens)[0].parts;
    // Three text parts surround two source parts. The "}" inside quotes belongs to the second
    // source and does not end it, and the empty text after it is kept, so text and source keep
    // alternating.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].text, "a");
    EXPECT_EQ(parts[1].kind, TemplatePart::Kind::Source);
    EXPECT_EQ(parts[1].text, "b");
    EXPECT_EQ(parts[2].text, "c");
    EXPECT_EQ(parts[3].text, "'}'");
    EXPECT_EQ(parts[4].kind, TemplatePart::Kind::Text);
    EXPECT_EQ(parts[4].text, "");

    auto punctuators = tokenize_expression(">>>= >>> >>= === => ?. ...");
    ASSERT_TRUE(punctuators);
    std::string joined;
    for (const auto& t : *punctuators) joined += t.text + " ";
    // Each token adds one space, so an operator split in two, such as ">>>" and "=", would show up
    // as an extra space.
    EXPECT_EQ(joined, ">>>= >>> >>= === => ?. ... ");
}

TEST(ExpressionParser, NestingWithinTheLimitParses) {
    // Stays below the limit of 256 levels, so input that is merely unusual is not refused.
    const int depth = 200;
    const std::string text = std::string(depth, '(') + "1" + std::string(depth, ')');
    EXPECT_EQ(parsed(text), "1");
    const std::string brackets = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(parse_expression(brackets));
}

TEST(ExpressionParser, DeepNestingFailsWithTheLimitInsteadOfOverflowingTheStack) {
    // Each text gets its depth from a different construct, so that no path through the parser goes
    // without the limit.
    const std::string texts[] = {
        std::string(100000, '(') + "1" + std::string(100000, ')'),
        std::string(100000, '[') + std::string(100000, ']'),
        std::string(100000, '-') + "1",
        std::string(100000, '!') + "1",
        [] {
            std::string t = "1";
            // "**" groups to the right, so every further operator sits one level deeper.
            // Assignments and the else branches of conditionals below nest the same way.
            for (int i = 0; i < 50000; ++i) t += " ** 1";
            return t;
        }(),
        [] {
            std::string t;
            for (int i = 0; i < 50000; ++i) t += "a = ";
            return t + "1";
        }(),
        [] {
            std::string t;
            for (int i = 0; i < 50000; ++i) t += "a ? b : ";
            return t + "c";
        }(),
        [] {
            std::string t;
            for (int i = 0; i < 50000; ++i) t += "new ";
            return t + "a";
        }(),
        [] {
            std::string t;
            for (int i = 0; i < 50000; ++i) t += "x => ";
            return t + "1";
        }(),
        [] {
            std::string t;
            for (int i = 0; i < 2000; ++i) t += "`${";
            t += "1";
            for (int i = 0; i < 2000; ++i) t += "}`";
            return t;
        }(),
        // Every "(" could open an arrow function; finding its ")" must not
        // mean a walk over the rest of the text at each level.
        [] {
            // 300 levels are just past the limit, and the long list after them makes any repeated
            // search for a closing bracket costly.
            std::string t = std::string(300, '(') + "1";
            for (int i = 0; i < 200000; ++i) t += ",1";
            return t;
        }(),
        // Long chains are not nesting, but they make deep trees.
        [] {
            std::string t = "1";
            // "+" groups to the left, as in ((1 + 1) + 1), so the tree gains a level per operator
            // although the text has no brackets. Member accesses and calls below grow the same
            // way.
            for (int i = 0; i < 100000; ++i) t += "+1";
            return t;
        }(),
        [] {
            std::string t = "a";
            for (int i = 0; i < 100000; ++i) t += ".b";
            return t;
        }(),
        [] {
            std::string t = "f";
            for (int i = 0; i < 100000; ++i) t += "()";
            return t;
        }(),
    };
    for (const auto& text : texts) {
        // The texts run to hundreds of thousands of characters, so only the start goes into a
        // failure message.
        SCOPED_TRACE(text.substr(0, 20));
        auto e = parse_expression(text);
        ASSERT_FALSE(e);
        // The exact reason matters, because some of the texts are malformed as well: the 300 "("
        // are never closed. The limit has to be hit before a syntax error is found.
        EXPECT_EQ(e.error(), ExpressionFailure::NestingLimit);
    }
}

}  // namespace
}  // namespace cnc::gcode
