// The strict reader: text to value, or the exact fault with its place.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::json {
namespace {

struct Case {
  std::string name;  // the case's name in the test list
  std::string text;
  std::string expected;  // compact text of the value, or the fault's text
};

// A failing case is shown by its name; its texts are in the failure message.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderCases, ReadsOrNamesTheFault) {
  const Case& c = GetParam();
  auto v = parse(c.text);
  std::string got = v ? write_value(*v) : v.error().text();
  EXPECT_EQ(got, c.expected) << "input: " << c.text;
}

std::string nested(int levels, std::string inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderCases,
    ::testing::Values(
        // values and their kinds
        Case{"Null", "null", "null"},
        Case{"TrueWithSpaces", " true ", "true"},
        Case{"False", "false", "false"},
        Case{"Zero", "0", "0"},
        Case{"NegativeZero", "-0", "-0.0"},
        Case{"LargestUnsigned", "18446744073709551615", "18446744073709551615"},
        Case{"BeyondUnsignedIsDouble", "18446744073709551616", "1.8446744073709552e19"},
        Case{"SmallestSigned", "-9223372036854775808", "-9223372036854775808"},
        Case{"BelowSignedIsDouble", "-9223372036854775809", "-9.223372036854776e18"},
        Case{"DecimalPoint", "3.0", "3.0"},
        Case{"Exponent", "3e0", "3.0"},
        Case{"CapitalExponent", "1E2", "100.0"},
        Case{"NegativeExponent", "1.5e-7", "1.5e-7"},
        Case{"OutOfRange", "1e400", "number out of range at line 1 column 5"},
        Case{"NegativeOutOfRange", "-1e400", "number out of range at line 1 column 6"},
        Case{"UnderflowIsZero", "1e-400", "0.0"},
        Case{"NegativeUnderflowIsNegativeZero", "-1e-400", "-0.0"},
        Case{"SmallestSubnormal", "5e-324", "5e-324"},
        Case{"RoundsToSmallestSubnormal", "2.4703282292062328e-324", "5e-324"},
        Case{"LargestDouble", "1.7976931348623157e308", "1.7976931348623157e308"},
        Case{"ShortestDecimal", "0.1", "0.1"},
        Case{"MixedList", "[1,\"a\",{}]", "[1,\"a\",{}]"},
        Case{"DuplicateKeyLastWins", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        Case{"Escapes", "\"\\u00e9\\ud83d\\ude00\\/\\b\"", "\"é😀/\\b\""},
        Case{"ControlCharacterEscape", "\"\\u001f\"", "\"\\u001f\""},
        // the end of the text
        Case{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        Case{"OnlySpaces", "   ", "EOF while parsing a value at line 1 column 3"},
        Case{"OnlyLineBreaks", "\n\n", "EOF while parsing a value at line 3 column 0"},
        Case{"UnclosedList", "[", "EOF while parsing a list at line 1 column 1"},
        Case{"UnclosedListAfterValue", "[1", "EOF while parsing a list at line 1 column 2"},
        Case{"UnclosedObject", "{", "EOF while parsing an object at line 1 column 1"},
        Case{"UnclosedObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"MissingMemberValue", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"UnclosedString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"TruncatedNull", "nul", "EOF while parsing a value at line 1 column 3"},
        Case{"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
        Case{"TruncatedFraction", "1.", "EOF while parsing a value at line 1 column 2"},
        Case{"TruncatedExponent", "1e", "EOF while parsing a value at line 1 column 2"},
        // syntax
        Case{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        Case{"TrailingWhiteSpace", "{}\r\n \t", "{}"},
        Case{"ByteOrderMark", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        Case{"TrailingCommaInList", "[1,]", "trailing comma at line 1 column 4"},
        Case{"TrailingCommaInObject", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"MissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"MissingCommaInObject", "{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        Case{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"NonStringKey", "{1:2}", "key must be a string at line 1 column 2"},
        Case{"MisspelledNull", "nulx", "expected ident at line 1 column 4"},
        Case{"TruncatedTrue", "tru", "EOF while parsing a value at line 1 column 3"},
        Case{"UnknownValue", "x", "expected value at line 1 column 1"},
        Case{"LeadingComma", "[,1]", "expected value at line 1 column 2"},
        Case{"LeadingZero", "01", "invalid number at line 1 column 2"},
        Case{"MinusWithoutDigits", "-a", "invalid number at line 1 column 2"},
        Case{"FractionWithoutDigits", "1.a", "invalid number at line 1 column 3"},
        Case{"ExponentWithoutDigits", "1ea", "invalid number at line 1 column 3"},
        Case{"LineBreakInString", "\"a\nb\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"BadHexEscape", "\"\\u12g4\"", "invalid escape at line 1 column 7"},
        Case{"LoneLowSurrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"HighSurrogateWithoutEscape", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"HighSurrogateWithoutLowSurrogate", "\"\\ud800\\u0041\"",
             "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"InvalidUtf8Byte", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Case{"EncodedSurrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        Case{"PlaceOnSecondLine", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        // depth: 127 levels are read, the 128th is refused
        Case{"DepthLimit", nested(127), nested(127)},
        Case{"BeyondDepthLimit", nested(128), "recursion limit exceeded at line 1 column 128"},
        Case{"DepthLimitInObject", "{\"a\":" + nested(126) + "}", "{\"a\":" + nested(126) + "}"},
        Case{"BeyondDepthLimitInObject", "{\"a\":" + nested(127) + "}",
             "recursion limit exceeded at line 1 column 132"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Reader, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  const std::string deep(1'000'000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(Reader, NumbersKeepTheirKind) {
  auto v = parse(R"([1, -1, 1.0, 18446744073709551616, -0])");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_TRUE(a[0].as_number().is_unsigned());
  EXPECT_TRUE(a[1].as_number().is_signed());
  EXPECT_TRUE(a[2].as_number().is_double());
  EXPECT_FALSE(a[2].as_number().written_as_integer());
  EXPECT_TRUE(a[3].as_number().is_double());
  EXPECT_TRUE(a[3].as_number().written_as_integer());
  EXPECT_TRUE(a[4].as_number().is_double());
  EXPECT_TRUE(std::signbit(a[4].as_number().f64()));
}

}  // namespace
}  // namespace tessaline::json
