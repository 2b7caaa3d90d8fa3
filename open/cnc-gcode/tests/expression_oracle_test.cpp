// JavaScript itself (Node) is the reference for the expression language:
// operators over every pair of a varied set of operands, conversions and the
// built-ins are evaluated by both and compared. The deliberate differences
// are a table of their own, checked against Node to stay true.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "expression_support.hpp"

namespace cnc::gcode {
namespace {

using testing::arr;
using testing::num;
using testing::obj;
using testing::str;

// The Node script evaluates the same expressions with its own copy of these variables, so a value
// changed on one side only shows up as false mismatches.
ExpressionContext oracle_context() {
    // The same variables as the Node script's.
    ExpressionContext context;
    context_set(context, "x", num(10));
    context_set(context, "s", str("abc"));
    context_set(context, "a", arr({num(1), num(2), num(3)}));
    // n holds null and is not missing, so o.n and o.missing give different results, and o.n.x
    // reads a member of null.
    context_set(context, "o", obj({{"k", str("v")}, {"n", Value::null()}}));
    context_set(context, "e", str(""));
    // JavaScript writes numbers from 1e21 upwards with an exponent, so this value sits right where
    // the text form changes.
    context_set(context, "big", num(1e21));
    context_set(context, "neg", num(-2.5));
    return context;
}

// Builds the full cross product: 37 operands on each side of 18 operators give 24642 expressions,
// and 12 unary and conversion cases per operand add 444. One more operand therefore adds well over
// a thousand cases.
std::vector<std::string> operator_cases() {
    // Divisions are in parentheses so that each stays a single operand next to any operator.
    // 4294967296 and -2147483649 lie outside 32 bits, so the bitwise operators have to wrap them,
    // to 0 and 2147483647. The last two texts of the third row order differently by code point and
    // by UTF-16 unit: U+1F600 is above U+FF61, but its first unit, D83D, is below it. Agreement
    // with Node therefore needs comparison by unit.
    const char* operands[] = {
        "0", "-0", "1", "-1.5", "0.1", "1e21", "(0/0)", "(1/0)", "(-1/0)", "4294967296", "-2147483649",
        "'1'", "''", "' 12 '", "'0x1F'", "'abc'", "'B'", "'a'", "'10'", "'9'", "'-0'", "' \\u00a0'",
        "'1e3'", "'Infinity'", "'\\u00e9'", "'\U0001F600'", "'\uFF61'",
        "true", "false", "null", "[]", "[1]", "[1, 2]", "['7']", "[null]", "({})", "[[]]",
    };
    const char* operators[] = {"+", "-", "*", "/", "%", "==", "!=", "===", "!==", "<",
                               ">", "<=", ">=", "&", "|", "^", "&&", "||"};
    std::vector<std::string> cases;
    for (const char* a : operands) {
        for (const char* op : operators) {
            for (const char* b : operands) {
                // The spaces matter for negative operands: "1 - -1.5" is a subtraction, while
                // "1--1.5" would contain a decrement.
                cases.push_back(std::string(a) + " " + op + " " + b);
            }
        }
        // There is no space here, so a minus in front of "-0" gives "--0", which reads as a
        // decrement and not as two signs.
        for (const char* unary : {"!", "+", "-", "~", "!!"}) cases.push_back(std::string(unary) + a);
        cases.push_back(std::string("String(") + a + ")");
        cases.push_back(std::string("Number(") + a + ")");
        cases.push_back(std::string("Boolean(") + a + ")");
        cases.push_back(std::string("parseFloat(") + a + ")");
        cases.push_back(std::string("parseInt(") + a + ")");
        cases.push_back(std::string("JSON.stringify(") + a + ")");
        // The angle brackets mark where the inserted text starts and ends, so an empty text or one
        // with outer spaces stays visible.
        cases.push_back(std::string("`<${") + a + "}>`");
    }
    return cases;
}

// Runs each text through eight conversions that treat it differently. Number needs the whole text
// to be a number, so "12px" gives NaN, while parseFloat and parseInt stop at the first character
// that does not fit and give 12. With radix 16 the prefix of "0x1F" is skipped and the result is
// 31; with radix 36 the x is a digit of value 33 and the result is 42819.
std::vector<std::string> number_text_cases() {
    const char* texts[] = {
        "", " ", "12", " 12 ", "\\t\\n12\\r\\u2028", "\\u00a012\\u3000", "\\ufeff12", "+12", "-12", "--12", "+-1",
        "1.", ".5", "-.5", "+.5", ".", "1e3", "1E3", "1e+3", "1e-3", "1e", "1e+", "e3", ".e3", "1.e3",
        "0x1F", "0X1f", "0b101", "0B2", "0o17", "0O8", "0x", "-0x10", "+0x10", "0x1.5", "0xg",
        "Infinity", "-Infinity", "+Infinity", "infinity", "inf", "Infinityx", "NaN", "1_000", "1 2", "12px",
        "00012", "017", "08", "1e400", "-1e400", "1e-400", "5e-324", "2.2250738585072014e-308",
        "9007199254740993", "0.1", "123456789012345678901234567890", "0.000001", "1e-7", "abc",
        "0x10000000000000000000000000000000000000000", "ff", "z", "1.5e2abc", "  -1.5e2abc", "-0",
    };
    std::vector<std::string> cases;
    for (const char* t : texts) {
        // The texts are put between quotes as they stand, so a new one must not contain a single
        // quote. Double backslashes in the table reach the expression as escapes, which both sides
        // decode themselves.
        const std::string q = std::string("'") + t + "'";
        cases.push_back("Number(" + q + ")");
        cases.push_back("+" + q);
        cases.push_back("parseFloat(" + q + ")");
        cases.push_back("parseInt(" + q + ")");
        cases.push_back("parseInt(" + q + ", 16)");
        cases.push_back("parseInt(" + q + ", 36)");
        cases.push_back(q + " == 12");
        cases.push_back(q + " < 13");
    }
    return cases;
}

std::vector<std::string> builtin_cases() {
    // Rows picked for edges where an implementation easily strays. (1.005).toFixed(2) is "1.00"
    // because the stored double lies just below 1.005. -7 % 3 is -1, as the remainder takes the
    // sign of the left side. parseInt('11', 4294967298) is 3, because the radix wraps to 2 in 32
    // bits. A Greek capital sigma at the end of a word has its own lower case form. Some rows,
    // such as String(Math.abs), are also in kDifferences and are left out of the comparison for
    // agreement.
    std::vector<std::string> cases = {
        "x + 1", "x + '1'", "'3' * '4'", "7 % -3", "-7 % 3", "5.5 % 2", "-5.5 % -2", "1e21 % 7",
        "s.length", "s[1]", "s[5]", "s['01']", "s[1.0]", "s['1']", "a.length", "a[2]", "a['2']", "a[3]",
        "a[-1]", "a.join('-')", "a.join()", "a.join(null)", "a.join([1, 2])", "[1, [2, 3]].join(';')",
        "[1, null, 'a', [][0]].join(' ')", "o.k", "o.missing", "o.n", "o.n.x", "x > 5 ? 'big' : nothing",
        "nothing", "~~3.7", "~5", "~-1", "~2147483648", "5 & 3", "4294967295 | 0", "-1 ^ 0",
        "'B' < 'a'", "[2] > 1", "null >= 0", "undefined_thing", "`${x}px`", "`a${s}b${a}c${o.n}`",
        "({}).toString", "s.toUpperCase()", "' a '.trim()", "'\\u3000\\u00a0a\\u2028'.trim()",
        "(1.005).toFixed(2)", "(2.345).toFixed(2)", "(1e21).toFixed(2)", "(0.5).toFixed()", "(1.5).toFixed(0)",
        "(-2.5).toFixed(0)", "(0.125).toFixed(2)", "(-0).toFixed(2)", "(-0.0001).toFixed(2)", "(123.456).toFixed(10)",
        "(1).toFixed(100)", "(1).toFixed(101)", "(1).toFixed(-1)", "(1.45).toFixed(1)", "(9.95).toFixed(1)",
        "(255).toString(16)", "(255).toString()", "(255).toString(10)", "true.toString()", "s.toString()",
        "(0.1 + 0.2).toString()", "(1e-7).toString()", "(-1e-7).toString()", "(123456789012345680000).toString()",
        "Math.PI", "Math.E", "Math.LN10", "Math.LN2", "Math.LOG10E", "Math.LOG2E", "Math.SQRT1_2", "Math.SQRT2",
        "Math.abs(-2)", "Math.abs(-0)", "Math.abs('x')", "Math.ceil(-0.5)", "Math.ceil(1.2)", "Math.floor(-1.5)",
        "Math.trunc(-1.7)", "Math.trunc(0.3)", "Math.sign(-3)", "Math.sign(-0)", "Math.sign(0/0)", "Math.sign('5')",
        "Math.max()", "Math.min()", "Math.max(1, 'x', 3)", "Math.max(1, '7', 3)", "Math.min(4, 2, [3])",
        "Math.max(null, -1)", "Math.min(true, 2)", "Math.hypot(3, 4)", "Math.hypot(5, 12)", "Math.hypot(1)",
        "Math.sqrt(2)", "Math.sqrt(-1)", "Math.sqrt(16)", "Math.cbrt(27)", "Math.cbrt(-8)", "Math.cbrt(2)",
        "Math.pow(2, 10)", "Math.pow(2, 0.5)", "Math.pow(2, -2)", "Math.pow(0, 0)", "Math.pow(-8, 1/3)",
        "Math.round(2.4)", "Math.round(2.5)", "Math.round(-2.5)", "Math.round(-2.6)", "Math.round(1e21)",
        "Math.atan2(1, 1)", "Math.atan2(0, -1)", "Math.atan2(-0, 1)", "Math.atan(1)", "Math.asin(1)",
        "Math.acos(0.5)", "Math.acos(2)", "Math.cos(0)", "Math.sin(0)", "Math.tan(0)", "Math.sin(Math.PI / 6)",
        "Math.cos(Math.PI)", "Math.exp(1)", "Math.exp(0)", "Math.log(Math.E)", "Math.log(0)", "Math.log(-1)",
        "Math.log10(1000)", "Math.log10(2)", "Math.log2(8)", "Math.log2(3)",
        "JSON.stringify({a: [1, Math.abs, 0/0], b: Math.abs, c: 'x\"y'})", "JSON.stringify('a\\tb')",
        "JSON.stringify()", "JSON.stringify(Math.abs)", "JSON.stringify(Math)", "JSON.stringify([[], {}, [null]])",
        "JSON.stringify('\\u0001\\u001f\\u007f\\b\\f\\n\\r\\\\\\u00e9')", "JSON.stringify({a: {b: [1, 'x']}})",
        "JSON.stringify({a: 1}, null, 2)", "JSON.stringify(o)", "JSON.stringify(-0)", "JSON.stringify(1e21)",
        "Number()", "String()", "Boolean()", "String([1, [2]])", "String(null)", "String(Math.abs)",
        "String({})", "Number([5])", "Number(['7'])", "Number([1, 2])", "Number(true)",
        "parseInt('  -0x1F')", "parseInt('0x1F', 10)", "parseInt('z', 36)", "parseInt('')", "parseInt()",
        "parseInt('ff', 16)", "parseInt('1', 37)", "parseInt('1', 1)", "parseInt('11', 2)", "parseInt('0x')",
        "parseInt('11', 4294967298)", "parseInt('12', 0)", "parseInt('12', '8')", "parseInt('-0')",
        "parseFloat('  -1.5e2abc')", "parseFloat('Infinityx')", "parseFloat('inf')", "parseFloat('-0')",
        "parseFloat('.5')", "parseFloat('5.')", "parseFloat('1e3x')", "parseFloat('1e')", "parseFloat('x1')",
        "'stra\\u00dfe'.toUpperCase()", "'\\u039f\\u0394\\u039f\\u03a3'.toLowerCase()", "'\\u0130'.toLowerCase()",
        "'\\u00c9t\\u00c9'.toLowerCase()", "'\\ufb00'.toUpperCase()", "'\\u0149'.toUpperCase()",
        "[1, 'a', null, true]", "({a: 1, b: 2, a: 3})", "({x})", "({1.50: 1, 'q': 2})", "[a, o]",
        "0x1F + 0b101 + 0o17 + 017 + 019 + .5 + 1e3 + 1.", "1..toString()", "'a\\x41\\u0042'",
        "'\\01' + '\\q'", "1 + 2 * 3 - 4 / 5 % 6", "(1 + 2) * 3", "1 < 2 == true", "!x == false",
        "x > 5 && x < 20 || s", "o.k + o.n + a", "a[a[0]]", "s[a.length - 1]", "`${`${x}`}`",
        "e || 'default'", "e && 'never'", "big + 1", "neg * 2", "neg % 2", "-neg", "+s", "-s", "~s",
    };
    return cases;
}

// Where the language deliberately differs from JavaScript: our result, which
// Node must not give.
struct Difference {
    // Matched as text against the generated cases, so it has to be spelled exactly as there,
    // spaces included, to take a case out of that comparison.
    const char* expression;
    // Written the way testing::evaluated writes a result, with quotes around texts. "parse
    // failure" means the parser refused the expression, "failure" that it parsed but gave no
    // value.
    const char* ours;
};

// Both tests read this table: one checks that our evaluator gives these results, the other that
// Node does not. A row whose two sides come to agree therefore fails and has to go. Two results
// follow from double arithmetic: 0.49999999999999994 + 0.5 rounds to 1 before the floor is taken,
// and the square of 1e200 overflows to Infinity.
const Difference kDifferences[] = {
    // Both sides of && and || are evaluated.
    {"true || nothing", "failure"},
    {"false && nothing", "failure"},
    // Text length and positions count code points, not UTF-16 units.
    {"'\U0001F600'.length", "1"},
    {"'a\U0001F600b'[2]", "'b'"},
    // Math.round is floor(x + 0.5).
    {"Math.round(0.49999999999999994)", "1"},
    // Math.hypot squares and sums without scaling.
    {"Math.hypot(1e200, 1e200)", "Infinity"},
    // Math.max and Math.min only replace on a strict order, so -0 and 0 keep
    // the later one.
    {"Math.max(0, -0)", "-0"},
    {"Math.min(-0, 0)", "0"},
    // parseInt accumulates digits in double precision.
    {"parseInt('9007199254740993123')", "9007199254740992000"},
    {"parseInt('123456789012345678901234567890')", "1.2345678901234566e+29"},
    {"parseInt('9007199254740993', 36)", "1.989698611603181e+24"},
    // A backslash and 0 before a digit is the character 0, not an octal escape.
    {"'\\01' + '\\q'", "'01q'"},
    // Members of objects are their entries only; functions all write the
    // same text.
    {"({}).toString", "undefined"},
    {"String(Math.abs)", "'function () { [native code] }'"},
    // JSON.stringify writes the constants of Math, and ignores an indent.
    {"JSON.stringify(Math)",
     "'{\"E\":2.718281828459045,\"LN10\":2.302585092994046,\"LN2\":0.6931471805599453,"
     "\"LOG10E\":0.4342944819032518,\"LOG2E\":1.4426950408889634,\"PI\":3.141592653589793,"
     "\"SQRT1_2\":0.7071067811865476,\"SQRT2\":1.4142135623730951}'"},
    {"JSON.stringify({a: 1}, null, 2)", "'{\"a\":1}'"},
    // Arrays and objects have no identity: a value never equals itself.
    {"a == a", "false"},
    {"o === o", "false"},
    // Unsupported constructs fail rather than run.
    {"x ** 2", "failure"},
    {"x << 1", "failure"},
    {"typeof x", "failure"},
    {"'k' in o", "failure"},
    {"(() => 1)()", "failure"},
    {"(255).toString(16)", "failure"},
    {"s.charAt(0)", "failure"},
    {"Math.max(...a)", "parse failure"},
    {"a?.b", "parse failure"},
    {"x ?? 1", "parse failure"},
    {"x >>> 1", "failure"},
    {"void x", "failure"},
    {"x++", "failure"},
    {"delete o.k", "failure"},
    {"new Date() > 0", "failure"},
    // undefined, NaN and Infinity are not names of the language.
    {"undefined", "failure"},
    {"NaN", "failure"},
    {"Infinity", "failure"},
    // Arrays have no toString of their own.
    {"a.toString()", "failure"},
};

std::string our_result(const std::string& expression, const ExpressionContext& context) {
    return testing::evaluated(expression, context);
}

// The shell returns a nonzero status when it cannot find the command, so only a node that starts
// and exits normally counts.
bool node_available() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Runs the Node script over the cases; returns its output lines.
std::vector<std::string> run_node(const std::string& cases_json) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("expression-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto input = dir / "cases.json";
    // The stream is a temporary that closes at the end of this statement, so the file is fully
    // written before node opens it.
    std::ofstream(input) << cases_json;
    const std::string script = std::string(TESSALINE_SOURCE_DIR) + "/open/cnc-gcode/tests/oracle/expression_eval.mjs";
    // The quotes keep a path with spaces together as one argument for the shell.
    const std::string command = "node '" + script + "' '" + input.string() + "'";
    std::vector<std::string> lines;
    // If the pipe cannot be opened, lines stays empty, and the caller reports that node gave no
    // output.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string line;
        // c is an int because fgetc returns EOF outside the range of a byte; in a char, a byte of
        // 255 could be taken for the end. A line is stored only at its line break, so the script
        // has to end its last line with one.
        for (int c; (c = std::fgetc(pipe)) != EOF;) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        ::pclose(pipe);
    }
    // pclose has waited for node to end, so the input file is no longer needed.
    std::filesystem::remove_all(dir);
    return lines;
}

TEST(ExpressionOracle, AgreesWithJavaScript) {
    if (!node_available()) GTEST_SKIP() << "node is not installed";
    const ExpressionContext context = oracle_context();
    std::vector<std::string> expressions = operator_cases();
    // The returned vector lives as long as the loop, so its strings can be moved out without
    // copying.
    for (auto& c : number_text_cases()) expressions.push_back(std::move(c));
    for (auto& c : builtin_cases()) expressions.push_back(std::move(c));

    std::string json = "[";
    std::size_t count = 0;
    // Writes one case as expression, our result and whether Node has to agree, for example ["x +
    // 1","11",true]. The counter places the comma before every case but the first, and gives the
    // total that the script has to confirm.
    const auto add = [&](const std::string& expression, const std::string& ours, bool same) {
        if (count++) json += ",\n";
        json += "[" + json_quote(expression) + "," + json_quote(ours) + "," + (same ? "true" : "false") + "]";
    };
    std::set<std::string> differing;
    for (const auto& d : kDifferences) differing.insert(d.expression);
    for (const auto& expression : expressions) {
        // Without this skip, an expression listed in both places would be sent twice, once with
        // the demand that Node agrees and once that it differs.
        if (!differing.contains(expression)) add(expression, our_result(expression, context), true);
    }
    // Sends the result from the table and not a fresh evaluation. DeliberateDifferences ties the
    // table to our evaluator, so the two tests together prove a real difference.
    for (const auto& d : kDifferences) add(d.expression, d.ours, false);
    json += "]";

    const auto lines = run_node(json);
    // This has to stop the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << "node gave no output";
    // The count shows that the script got through every case; a script that stopped early would
    // otherwise look like one without mismatches.
    EXPECT_EQ(lines.back(), "checked " + std::to_string(count));
    // Each line before the last is taken as one mismatch and becomes a failure of its own, so a
    // single run shows them all.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) ADD_FAILURE() << lines[i];
}

// Needs no Node, so our side of the table is checked even where the comparison is skipped.
TEST(ExpressionOracle, DeliberateDifferences) {
    const ExpressionContext context = oracle_context();
    for (const auto& d : kDifferences) {
        SCOPED_TRACE(d.expression);
        EXPECT_EQ(our_result(d.expression, context), d.ours);
    }
}

}  // namespace
}  // namespace cnc::gcode
