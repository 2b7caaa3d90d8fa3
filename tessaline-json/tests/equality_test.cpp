// Equality by value: what two values say, numbers by their exact value.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tessaline/json/reader.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {
namespace {

// Both sides are JSON text, so the parser decides each number's type. The name becomes part of the
// test's name, so it must be unique in the table and free of spaces and punctuation.
struct EqualityCase {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
};

class EqualByValueCases : public ::testing::TestWithParam<EqualityCase> {};

// Each pair is compared in both orders, because number comparison swaps its arguments when only
// the left one is a double.
TEST_P(EqualByValueCases, ComparesBothWays) {
    const EqualityCase& c = GetParam();
    auto a = parse(c.a);
    auto b = parse(c.b);
    // Stops the case if either text fails to parse, before the results are dereferenced below.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(equal_by_value(*a, *b), c.equal) << c.a << " against " << c.b;
    EXPECT_EQ(equal_by_value(*b, *a), c.equal) << c.b << " against " << c.a;
    EXPECT_TRUE(equal_by_value(*a, *a)) << c.a;
}

// The numeric rows sit where rounding would mislead: 9007199254740993 would become
// 9007199254740992.0 if converted to a double, yet the two must differ. The object rows give
// members in different orders, which must not matter.
const EqualityCase kCases[] = {
    {"IntegerAndWholeDouble", "1", "1.0", true},
    {"IntegerAndExponent", "1", "1e0", true},
    {"NegativeIntegerAndDouble", "-1", "-1.0", true},
    {"ZeroAndNegativeZero", "0", "-0", true},
    {"ZeroAndNegativeZeroDouble", "0.0", "-0.0", true},
    {"DifferentNumbers", "1", "2", false},
    {"IntegerAndFraction", "1", "1.5", false},
    {"PowerOfTwo53AsBothKinds", "9007199254740992", "9007199254740992.0", true},
    {"IntegerAboveDoublePrecision", "9007199254740993", "9007199254740992.0", false},
    {"LargestUnsignedAndTwoTo64", "18446744073709551615", "1.8446744073709552e19", false},
    {"SmallestSignedAndItsDouble", "-9223372036854775808", "-9.223372036854775808e18", true},
    {"NegativeAndPositive", "-5", "5", false},
    {"BooleanAndNumber", "true", "1", false},
    {"NullAndZero", "null", "0", false},
    {"TextAndNumber", "\"1\"", "1", false},
    {"Texts", "\"a\"", "\"a\"", true},
    {"DifferentTexts", "\"a\"", "\"A\"", false},
    {"Booleans", "false", "false", true},
    {"DifferentBooleans", "true", "false", false},
    {"ArraysOfNumbers", "[1,2,[3]]", "[1.0,2e0,[3.0]]", true},
    {"ArrayOrder", "[1,2]", "[2,1]", false},
    {"ArrayLength", "[1]", "[1,1]", false},
    {"ObjectsMemberByMember", R"({"a":1,"b":{"c":[0]}})", R"({"b":{"c":[-0.0]},"a":1.0})", true},
    {"NullMemberAgainstAbsent", R"({"a":1})", R"({"a":1,"b":null})", false},
    {"ObjectMemberNames", R"({"a":1})", R"({"b":1})", false},
    {"ObjectMemberValues", R"({"a":1})", R"({"a":1.25})", false},
    {"EmptyArrayAndObject", "[]", "{}", false},
};

INSTANTIATE_TEST_SUITE_P(Values, EqualByValueCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EqualityCase>& info) { return std::string(info.param.name); });

// JSON text can't express NaN, so these values are built directly.
TEST(EqualByValue, NotANumberEqualsItself) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(equal_by_value(Value(nan), Value(nan)));
    EXPECT_FALSE(equal_by_value(Value(nan), Value(0.0)));
    EXPECT_FALSE(equal_by_value(Value(nan), Value(0)));
}

TEST(EqualByValue, BuiltNumbersCompareExactly) {
    EXPECT_TRUE(equal_by_value(Value(std::uint64_t{80}), Value(80.0)));
    EXPECT_TRUE(equal_by_value(Value(-3), Value(-3.0)));
    // As a double the largest unsigned integer rounds to 2^64, so a comparison after conversion
    // would wrongly call them equal.
    EXPECT_FALSE(equal_by_value(Value(std::numeric_limits<std::uint64_t>::max()), Value(0x1p64)));
    // -2^64 lies below the int64_t range and must be turned down by the bounds test, before a
    // cast.
    EXPECT_FALSE(equal_by_value(Value(std::int64_t{-3}), Value(-0x1p64)));
    // Infinity must fail the upper bound in the same way.
    EXPECT_FALSE(equal_by_value(Value(std::numeric_limits<double>::infinity()), Value(std::uint64_t{0})));
    // The kind-strict equality tells these apart.
    EXPECT_FALSE(Value(1) == Value(1.0));
}

}  // namespace
}  // namespace tessaline::json
