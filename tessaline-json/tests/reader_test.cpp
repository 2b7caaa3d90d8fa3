// The strict reader: text to value, or the exact fault with its place.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::json {
namespace {

// One row of the table below. Text and expected are std::string, so rows can hold input built at
// run time, such as the deep nesting cases.
struct ReaderCase {
  std::string name;  // the case's name in the test list
  std::string text;
  std::string expected;  // compact text of the value, or the fault's text
};

// A failing case is shown by its name; its texts are in the failure message.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class ReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// Checks reading and faults with one comparison: a parsed value is written back as text, a failure
// gives its message with the place. A row expecting a fault therefore also fails if the text is
// accepted, since the value's text won't match the message.
TEST_P(ReaderCases, ReadsOrNamesTheFault) {
  const ReaderCase& c = GetParam();
  auto v = parse(c.text);
  // write_value normalises on the way out, so 3e0 comes back as 3.0 and members come back in name
  // order. Rows with a value depend on the writer as well as the reader.
  std::string got = v ? write_value(*v) : v.error().text();
  EXPECT_EQ(got, c.expected) << "input: " << c.text;
}

// Builds levels opening brackets, the inner text, then as many closing ones: nested(2) is "[[]]".
// With no inner text the innermost list is empty.
std::string nested(int levels, std::string inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderCases,
    ::testing::Values(
        // values and their kinds
        ReaderCase{"Null", "null", "null"},
        ReaderCase{"TrueWithSpaces", " true ", "true"},
        ReaderCase{"False", "false", "false"},
        ReaderCase{"Zero", "0", "0"},
        ReaderCase{"NegativeZero", "-0", "-0.0"},
        ReaderCase{"LargestUnsigned", "18446744073709551615", "18446744073709551615"},
        ReaderCase{"BeyondUnsignedIsDouble", "18446744073709551616", "1.8446744073709552e19"},
        ReaderCase{"SmallestSigned", "-9223372036854775808", "-9223372036854775808"},
        ReaderCase{"BelowSignedIsDouble", "-9223372036854775809", "-9.223372036854776e18"},
        ReaderCase{"DecimalPoint", "3.0", "3.0"},
        ReaderCase{"Exponent", "3e0", "3.0"},
        ReaderCase{"CapitalExponent", "1E2", "100.0"},
        ReaderCase{"NegativeExponent", "1.5e-7", "1.5e-7"},
        ReaderCase{"OutOfRange", "1e400", "number out of range at line 1 column 5"},
        ReaderCase{"NegativeOutOfRange", "-1e400", "number out of range at line 1 column 6"},
        ReaderCase{"UnderflowIsZero", "1e-400", "0.0"},
        ReaderCase{"NegativeUnderflowIsNegativeZero", "-1e-400", "-0.0"},
        ReaderCase{"SmallestSubnormal", "5e-324", "5e-324"},
        ReaderCase{"RoundsToSmallestSubnormal", "2.4703282292062328e-324", "5e-324"},
        ReaderCase{"LargestDouble", "1.7976931348623157e308", "1.7976931348623157e308"},
        ReaderCase{"ShortestDecimal", "0.1", "0.1"},
        ReaderCase{"MixedList", "[1,\"a\",{}]", "[1,\"a\",{}]"},
        ReaderCase{"DuplicateKeyLastWins", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        ReaderCase{"Escapes", "\"\\u00e9\\ud83d\\ude00\\/\\b\"", "\"é😀/\\b\""},
        ReaderCase{"ControlCharacterEscape", "\"\\u001f\"", "\"\\u001f\""},
        // the end of the text
        ReaderCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        ReaderCase{"OnlySpaces", "   ", "EOF while parsing a value at line 1 column 3"},
        ReaderCase{"OnlyLineBreaks", "\n\n", "EOF while parsing a value at line 3 column 0"},
        ReaderCase{"UnclosedList", "[", "EOF while parsing a list at line 1 column 1"},
        ReaderCase{"UnclosedListAfterValue", "[1", "EOF while parsing a list at line 1 column 2"},
        ReaderCase{"UnclosedObject", "{", "EOF while parsing an object at line 1 column 1"},
        ReaderCase{"UnclosedObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ReaderCase{"MissingMemberValue", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        ReaderCase{"UnclosedString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        ReaderCase{"TruncatedNull", "nul", "EOF while parsing a value at line 1 column 3"},
        ReaderCase{"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
        ReaderCase{"TruncatedFraction", "1.", "EOF while parsing a value at line 1 column 2"},
        ReaderCase{"TruncatedExponent", "1e", "EOF while parsing a value at line 1 column 2"},
        // syntax
        ReaderCase{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        ReaderCase{"TrailingWhiteSpace", "{}\r\n \t", "{}"},
        ReaderCase{"ByteOrderMark", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        ReaderCase{"TrailingCommaInList", "[1,]", "trailing comma at line 1 column 4"},
        ReaderCase{"TrailingCommaInObject", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        ReaderCase{"MissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        ReaderCase{"MissingCommaInObject", "{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        ReaderCase{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        ReaderCase{"NonStringKey", "{1:2}", "key must be a string at line 1 column 2"},
        ReaderCase{"MisspelledNull", "nulx", "expected ident at line 1 column 4"},
        ReaderCase{"TruncatedTrue", "tru", "EOF while parsing a value at line 1 column 3"},
        ReaderCase{"UnknownValue", "x", "expected value at line 1 column 1"},
        ReaderCase{"LeadingComma", "[,1]", "expected value at line 1 column 2"},
        ReaderCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        ReaderCase{"MinusWithoutDigits", "-a", "invalid number at line 1 column 2"},
        ReaderCase{"FractionWithoutDigits", "1.a", "invalid number at line 1 column 3"},
        ReaderCase{"ExponentWithoutDigits", "1ea", "invalid number at line 1 column 3"},
        ReaderCase{"LineBreakInString", "\"a\nb\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ReaderCase{"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
        ReaderCase{"BadHexEscape", "\"\\u12g4\"", "invalid escape at line 1 column 7"},
        ReaderCase{"LoneLowSurrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ReaderCase{"HighSurrogateWithoutEscape", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        ReaderCase{"HighSurrogateWithoutLowSurrogate", "\"\\ud800\\u0041\"",
             "lone leading surrogate in hex escape at line 1 column 13"},
        ReaderCase{"InvalidUtf8Byte", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ReaderCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        ReaderCase{"PlaceOnSecondLine", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        // depth: 127 levels are read, the 128th is refused
        ReaderCase{"DepthLimit", nested(127), nested(127)},
        ReaderCase{"BeyondDepthLimit", nested(128), "recursion limit exceeded at line 1 column 128"},
        ReaderCase{"DepthLimitInObject", "{\"a\":" + nested(126) + "}", "{\"a\":" + nested(126) + "}"},
        ReaderCase{"BeyondDepthLimitInObject", "{\"a\":" + nested(127) + "}",
             "recursion limit exceeded at line 1 column 132"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// The depth limit must act during descent, at the 128th bracket, long before the million brackets
// are used up. If the reader recursed with the input instead, this would risk overflowing the
// stack rather than returning an error.
TEST(Reader, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  // The brackets are never closed, so without the limit the fault would be an unexpected end of
  // text. Getting the recursion message shows that the limit came first.
  const std::string deep(1'000'000, '[');
  auto v = parse(deep);
  // Stops here if the text was accepted, as error() below is meaningful only for a failure.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

// The table compares written text, while this looks at the stored type directly, which decides how
// a number compares and how messages describe it. The elements are chosen one per path: a plain
// integer, a negative one, a decimal, one just past 64 bits, and negative zero.
TEST(Reader, NumbersKeepTheirKind) {
  auto v = parse(R"([1, -1, 1.0, 18446744073709551616, -0])");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_TRUE(a[0].as_number().is_unsigned());
  EXPECT_TRUE(a[1].as_number().is_signed());
  EXPECT_TRUE(a[2].as_number().is_double());
  // 1.0 is whole but has a decimal point, so messages call it floating point, not integer.
  EXPECT_FALSE(a[2].as_number().written_as_integer());
  // 18446744073709551616 is 2^64, one more than the largest uint64_t, so it can only be kept as a
  // double. The flag checked next records that it was spelled as an integer.
  EXPECT_TRUE(a[3].as_number().is_double());
  EXPECT_TRUE(a[3].as_number().written_as_integer());
  // No integer type can hold a negative zero, so -0 becomes a double to keep its sign. Comparing
  // with 0.0 would not notice a lost sign, hence the signbit check.
  EXPECT_TRUE(a[4].as_number().is_double());
  EXPECT_TRUE(std::signbit(a[4].as_number().f64()));
}

}  // namespace
}  // namespace tessaline::json
