// The strict reader: text to value, or the exact fault with its place.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::json {
namespace {

struct Case {
  std::string text;
  std::string expected;  // compact text of the value, or the fault's text
};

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
        Case{"null", "null"}, Case{" true ", "true"}, Case{"false", "false"}, Case{"0", "0"},
        Case{"-0", "-0.0"}, Case{"18446744073709551615", "18446744073709551615"},
        Case{"18446744073709551616", "1.8446744073709552e19"},
        Case{"-9223372036854775808", "-9223372036854775808"},
        Case{"-9223372036854775809", "-9.223372036854776e18"}, Case{"3.0", "3.0"}, Case{"3e0", "3.0"},
        Case{"1E2", "100.0"}, Case{"1.5e-7", "1.5e-7"}, Case{"1e400", "number out of range at line 1 column 5"},
        Case{"-1e400", "number out of range at line 1 column 6"}, Case{"1e-400", "0.0"}, Case{"-1e-400", "-0.0"},
        Case{"5e-324", "5e-324"}, Case{"2.4703282292062328e-324", "5e-324"},
        Case{"1.7976931348623157e308", "1.7976931348623157e308"},
        Case{"0.1", "0.1"}, Case{"[1,\"a\",{}]", "[1,\"a\",{}]"},
        Case{"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        Case{"\"\\u00e9\\ud83d\\ude00\\/\\b\"", "\"é😀/\\b\""}, Case{"\"\\u001f\"", "\"\\u001f\""},
        // the end of the text
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   ", "EOF while parsing a value at line 1 column 3"},
        Case{"\n\n", "EOF while parsing a value at line 3 column 0"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{"[1", "EOF while parsing a list at line 1 column 2"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"-", "EOF while parsing a value at line 1 column 1"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"1e", "EOF while parsing a value at line 1 column 2"},
        // syntax
        Case{"{} x", "trailing characters at line 1 column 4"}, Case{"{}\r\n \t", "{}"},
        Case{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        Case{"[1,]", "trailing comma at line 1 column 4"}, Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"}, Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"nulx", "expected ident at line 1 column 4"}, Case{"tru", "EOF while parsing a value at line 1 column 3"},
        Case{"x", "expected value at line 1 column 1"}, Case{"[,1]", "expected value at line 1 column 2"},
        Case{"01", "invalid number at line 1 column 2"}, Case{"-a", "invalid number at line 1 column 2"},
        Case{"1.a", "invalid number at line 1 column 3"}, Case{"1ea", "invalid number at line 1 column 3"},
        Case{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{"\"\\x\"", "invalid escape at line 1 column 3"}, Case{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        Case{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Case{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        Case{"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        // depth: 127 levels are read, the 128th is refused
        Case{nested(127), nested(127)}, Case{nested(128), "recursion limit exceeded at line 1 column 128"},
        Case{"{\"a\":" + nested(126) + "}", "{\"a\":" + nested(126) + "}"},
        Case{"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"}));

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
