// Writers: compact and pretty layout, string escapes, the double forms.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::json {
namespace {

// The rows sit on both sides of the switch between plain and exponent form: 1e15 is written out in
// full and 1e16 is not, 0.00001 is plain and 0.0000012 becomes `1.2e-6`. Plain whole numbers keep
// `.0`, so they read back as doubles. Infinities and NaN have no JSON form and become null.
TEST(DoubleForms, DocumentAndCanonical) {
  struct Row {
    double value;
    const char* document;
    const char* canonical;
  };
  const Row rows[] = {
      {1.0, "1.0", "1.0"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {3, "3.0", "3.0"},
      {12.5, "12.5", "12.5"},
      {1700, "1700.0", "1700.0"},
      {123456.7, "123456.7", "123456.7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1.2345e20, "1.2345e20", "1.2345e+20"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012, "0.000012", "0.000012"},
      {0.0000012, "1.2e-6", "1.2e-6"},
      {1e-6, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-0.05, "-0.05", "-0.05"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
  };
  // The message is the expected text, so the three non-finite rows share the label "null".
  for (const Row& r : rows) {
    EXPECT_EQ(format_double(r.value), r.document) << r.document;
    EXPECT_EQ(format_double(r.value, DoubleForm::Canonical), r.canonical) << r.canonical;
  }
}

// The seed is fixed, so the engine gives the same sequence on each run.
TEST(DoubleForms, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> machine_sized(-2000, 2000);
  for (int i = 0; i < 200000; ++i) {
    // Half of the cases any bit pattern, half the sizes of coordinates and
    // their thousandths, where plain and exponent forms meet.
    double d = i % 2 ? std::bit_cast<double>(random())
                     : (i % 4 ? machine_sized(random) : static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 1000.0);
    // Of the thousandths, drawn when i is a multiple of 4, half are scaled by 10^-20 to 10^19 to
    // reach the exponent forms. The remainder is cast to int before 20 is subtracted, since the
    // unsigned subtraction would wrap.
    if (i % 8 == 0) d *= std::pow(10.0, static_cast<double>(static_cast<int>(random() % 40) - 20));
    // Random bit patterns include infinities and NaNs, which are written as null and can't be read
    // back as numbers.
    if (!std::isfinite(d)) continue;
    for (DoubleForm form : {DoubleForm::Document, DoubleForm::Canonical}) {
      const std::string text = format_double(d, form);
      auto v = parse(text);
      ASSERT_TRUE(v) << text;
      ASSERT_TRUE(v->as_number().is_double()) << text;
      // Comparing bits tells -0.0 from 0.0, which `==` would treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(v->as_number().f64()), std::bit_cast<std::uint64_t>(d)) << text;
    }
  }
}

TEST(Strings, OnlyQuoteBackslashAndControlsAreEscaped) {
  std::string out;
  // The length counts bytes: 14 single-byte characters, 2 for é and 4 for the emoji make 20.
  append_string(out, std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f/é😀", 20));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é😀\"");
  out.clear();
  // The explicit length is needed because a view made from the pointer alone would end at the zero
  // byte and be empty.
  append_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(Strings, RandomTextsReadBackExactly) {
  std::mt19937_64 random(99);
  const char alphabet[] = {'a', 'b', '"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', 'z', '/', '\t'};
  for (int i = 0; i < 2000; ++i) {
    std::string s(random() % 40, 'x');
    // The array has no terminating zero, so `sizeof` is exactly the number of characters to choose
    // from.
    for (char& c : s) c = alphabet[random() % sizeof alphabet];
    std::string text;
    append_string(text, s);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->as_string(), s);
  }
}

// Byte order puts `Z` before `a`, and `é` last because its first UTF-8 byte is above the ASCII
// range.
TEST(Values, MembersInByteOrderCompactAndPretty) {
  Object o;
  o["b"] = Value(1);
  o["a"] = Value(Array{Value(true), Value(nullptr), Value(2.5)});
  o["Z"] = Value(Object{});
  o["é"] = Value(Array{});
  o["c"] = Value(Object{{"x", Value(-3)}});
  const Value v(o);
  EXPECT_EQ(write_value(v), R"({"Z":{},"a":[true,null,2.5],"b":1,"c":{"x":-3},"é":[]})");
  EXPECT_EQ(write_value(v, {.style = Style::Pretty}),
            "{\n"
            "  \"Z\": {},\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    2.5\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {\n"
            "    \"x\": -3\n"
            "  },\n"
            "  \"é\": []\n"
            "}");
}

// The caller gives a key and then its value, and closes what it opened. Commas, line breaks and
// indents come from the writer. Empty containers stay on one line, so the break after an opening
// bracket has to wait for a first element.
TEST(Writer, StreamedPrettyState) {
  std::string out;
  Writer w(out, {.style = Style::Pretty});
  w.begin_object();
  w.key("secret");
  w.string("ab");
  w.key("paired_devices");
  w.begin_array();
  w.end_array();
  w.key("pending_pairing_request");
  w.null();
  w.key("pairing_window_seconds");
  w.u64(120);
  w.key("nested");
  w.begin_array();
  w.i64(-1);
  w.begin_object();
  w.end_object();
  w.f64(0.5);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"secret\": \"ab\",\n"
            "  \"paired_devices\": [],\n"
            "  \"pending_pairing_request\": null,\n"
            "  \"pairing_window_seconds\": 120,\n"
            "  \"nested\": [\n"
            "    -1,\n"
            "    {},\n"
            "    0.5\n"
            "  ]\n"
            "}");
}

// The texts must already be in the written form, with sorted names and `1e16` in exponent form,
// because compact output is compared with them literally. The second holds the largest u64 and the
// smallest i64, which would lose digits if they passed through a double.
TEST(Values, TextRoundTrips) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,1e16,"x\n",null,true,false,{}],"b":{"c":[[]]}})",
      R"([18446744073709551615,-9223372036854775808,5e-324,-0.0])",
  };
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(write_value(*v), text);
    // Pretty text differs from the source, so this pass compares the parsed values instead.
    auto again = parse(write_value(*v, {.style = Style::Pretty}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

}  // namespace
}  // namespace tessaline::json
