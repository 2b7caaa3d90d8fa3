/*
 * Checks the writing and reading of numbers against fixed tables of expected texts and values. The
 * first tests turn doubles into text, the later ones turn text into doubles, and js_round joins
 * both by reading back what js_to_fixed wrote. The two readers accept different things:
 * parse_number_strict allows a sign and blanks around the number but no exponent, while
 * read_decimal_literal allows an exponent but neither sign nor blanks.
 */
#include "cnc/gcode/js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace cnc::gcode {
namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(JsNumberToString, WritesAsJavaScriptDoes) {
    struct {
        double x;
        const char* text;
    } const cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.5, "2.5"},
        {100, "100"},
        {-0.0, "0"},
        {0.0, "0"},
        {0.000001, "0.000001"},
        {0.0000012345, "0.0000012345"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1.23e-18, "1.23e-18"},
        {1.2345678901234568e20, "123456789012345680000"},
        {999999999999999900000.0, "999999999999999900000"},
        {1e21, "1e+21"},
        {1.2345e25, "1.2345e+25"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-123.456, "-123.456"},
        {kNotANumber, "NaN"},
        {kInfinity, "Infinity"},
        {-kInfinity, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(js_number_to_string(c.x), c.text) << c.text;
}

// Rounding looks at the exact binary value. 1.25 is a true tie and goes to 1.3, but 1.005 is
// stored slightly below its decimal text and gives 1.00. A negative number that rounds to zero
// keeps its minus, while -0.0 itself doesn't. From 1e21 on the digit count is ignored and the
// ordinary text is used.
TEST(JsToFixed, RoundsTheExactValueWithTiesAwayFromZero) {
    struct {
        double x;
        unsigned digits;
        const char* text;
    } const cases[] = {
        {2.5, 0, "3"},
        {0.5, 0, "1"},
        {1.5, 0, "2"},
        {99.5, 0, "100"},
        {-2.5, 0, "-3"},
        {1.25, 1, "1.3"},
        {0.125, 2, "0.13"},
        {-0.125, 2, "-0.13"},
        {9.995, 2, "9.99"},  // its binary value lies below the tie
        {999.5, 0, "1000"},
        {0.0625, 3, "0.063"},
        {1.005, 2, "1.00"},
        {1.45, 1, "1.4"},
        {9.95, 1, "9.9"},
        {1, 3, "1.000"},
        {123.456, 0, "123"},
        {-0.0, 2, "0.00"},
        {-0.0001, 2, "-0.00"},
        {-0.4, 0, "-0"},
        {0.0, 0, "0"},
        {1e21, 2, "1e+21"},
        {-1e21, 0, "-1e+21"},
        {999999999999999900000.0, 1, "999999999999999868928.0"},
        {kNotANumber, 2, "NaN"},
        {-kInfinity, 2, "-Infinity"},
        {std::numeric_limits<double>::denorm_min(), 3, "0.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(js_to_fixed(c.x, c.digits), c.text) << c.text;
}

TEST(JsToFixed, TakesLongDigitCountsAndClampsAbsurdOnes) {
    const std::string hundred = js_to_fixed(0.1, 100);
    // "0." and 100 digits make 102 characters.
    EXPECT_EQ(hundred.size(), 102u);
    EXPECT_TRUE(hundred.starts_with("0.1000000000000000055511151231257827"));
    // The request is cut to kMaxFixedDigits, so the text is "1." plus that many zeros instead of
    // four billion.
    EXPECT_EQ(js_to_fixed(1, 4000000000u).size(), 2u + kMaxFixedDigits);
}

// The result is the double nearest to the fixed text: 1.23456 at 3 digits becomes "1.235" and then
// 1.235.
TEST(JsRound, ReadsTheFixedTextBack) {
    struct {
        double x;
        unsigned digits;
        double result;
    } const cases[] = {
        {1.005, 2, 1},
        {2.5, 0, 3},
        {-2.5, 0, -3},
        {1.23456, 3, 1.235},
        {1e21, 2, 1e21},
        {kInfinity, 3, kInfinity},
    };
    for (const auto& c : cases) EXPECT_EQ(js_round(c.x, c.digits), c.result) << c.x;
    EXPECT_TRUE(std::isnan(js_round(kNotANumber, 3)));
    // The text "-0.00" reads back as negative zero, so the sign survives rounding.
    EXPECT_TRUE(std::signbit(js_round(-0.0001, 2)));
}

// Only zeros after a decimal point may go: 100 stays "100", and the exponent in "-2.5e+40" keeps
// its zero. A value that rounds to zero, like -0.0004 at 3 decimals, loses its minus as well.
TEST(FormatCompactNumber, DropsTrailingZerosAndNegativeZero) {
    struct {
        double x;
        unsigned max_decimals;
        const char* text;
    } const cases[] = {
        {1.5, 4, "1.5"},       {2, 3, "2"},           {100.1, 4, "100.1"}, {0.12345, 4, "0.1235"},
        {-0.00001, 4, "0"},    {-0.3, 0, "0"},        {1e21, 3, "1e+21"},  {1.2e30, 3, "1.2e+30"}, {-2.5e40, 4, "-2.5e+40"},  {12.34567, 3, "12.346"},
        {10, 3, "10"},         {-0.0004, 3, "0"},     {100, 0, "100"},     {kNotANumber, 3, "NaN"},
        {-1.25, 1, "-1.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_compact_number(c.x, c.max_decimals), c.text) << c.text;
    // The second argument picks the precision: 0 gives up to three decimals, 1 up to four.
    EXPECT_EQ(format_coordinate(1.23456, 0), "1.235");
    EXPECT_EQ(format_coordinate(1.23456, 1), "1.2346");
}

// Empty or blank text counts as 0, not as a failure, so a caller that needs a number to be present
// has to check for that itself. One sign is allowed, and a point needs a digit on at least one
// side: "5." and ".5" pass, "." doesn't.
TEST(ParseNumberStrict, ReadsOnlyPlainDecimals) {
    struct {
        const char* text;
        std::optional<double> result;
    } const cases[] = {
        {"", 0.0},
        {" \t ", 0.0},
        {"  12.5  ", 12.5},
        {"\u00a012.5\u3000", 12.5},
        {"+3", 3.0},
        {"-.5", -0.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"007", 7.0},
        {"0.1", 0.1},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1e5", std::nullopt},
        {"Infinity", std::nullopt},
        {"NaN", std::nullopt},
        {"0x10", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1-2", std::nullopt},
        {"1 2", std::nullopt},
        {"\u0661", std::nullopt},  // an Arabic-Indic digit
        {"\ufeff1", std::nullopt},  // U+FEFF is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(parse_number_strict(c.text), c.result) << '"' << c.text << '"';
    const auto negative_zero = parse_number_strict("-0");
    // Stops before the optional is dereferenced; the sign then needs signbit, since -0 equals 0.
    ASSERT_TRUE(negative_zero);
    EXPECT_TRUE(std::signbit(*negative_zero));
}

// Too many digits is no failure: the value becomes an infinity with the text's sign, and too small
// a fraction becomes 0.
TEST(ParseNumberStrict, ReadsOutOfRangeTextsAsJavaScriptDoes) {
    EXPECT_EQ(parse_number_strict(std::string(400, '9')), kInfinity);
    EXPECT_EQ(parse_number_strict("-" + std::string(400, '9')), -kInfinity);
    EXPECT_EQ(parse_number_strict("0." + std::string(400, '0') + "1"), 0.0);
    EXPECT_EQ(parse_number_strict("0.17976931348623157"), 0.17976931348623157);
    EXPECT_EQ(parse_number_strict("0." + std::string(330, '0') + "5"), 0.0);
    // 322 zeros before the 5 make 5e-323, still a subnormal double; the 330 zeros above make
    // 5e-331, under half the smallest one, and give 0.
    EXPECT_EQ(parse_number_strict("0." + std::string(322, '0') + "5"), 5e-323);
}

// An exponent must have digits, so "1e" and "1e+" are refused, while "1e400" is a well-formed
// literal and reads as infinity.
TEST(ReadDecimalLiteral, ReadsOnlyAWholeUnsignedLiteral) {
    const struct {
        const char* text;
        std::optional<double> result;
    } cases[] = {
        {"1.", 1.0},        {".5", 0.5},         {"1e5", 1e5},          {"1E-2", 0.01},  {"007", 7.0},
        {"1e400", kInfinity},    {"1e-400", 0.0},     {"", std::nullopt},    {".", std::nullopt},
        {"1e", std::nullopt}, {"1e+", std::nullopt}, {"+1", std::nullopt}, {"0x10", std::nullopt},
        {"1_0", std::nullopt}, {"inf", std::nullopt}, {"1 2", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_decimal_literal(c.text), c.result) << '"' << c.text << '"';
}

// What follows the last point must be digits to the end: "1.5e3" has "5e3" there and counts 0,
// "1.2.34" has "34" and counts 2.
TEST(CountDecimalPlaces, CountsDigitsAfterTheLastPoint) {
    EXPECT_EQ(count_decimal_places("1.2345"), 4u);
    EXPECT_EQ(count_decimal_places("12"), 0u);
    EXPECT_EQ(count_decimal_places("1."), 0u);
    EXPECT_EQ(count_decimal_places("1.5e3"), 0u);
    EXPECT_EQ(count_decimal_places("1.2.34"), 2u);
}

}  // namespace
}  // namespace cnc::gcode
