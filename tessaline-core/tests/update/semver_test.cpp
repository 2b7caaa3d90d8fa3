/*
 * Two tables drive these tests: one pairs texts with whether they parse, the other pairs a lower
 * version with a higher one. Accepted texts are also printed back, and ordered pairs are compared
 * in both directions. The remaining tests cover equality and the error text of parse_version,
 * which wraps a refusal in words for the user.
 */
#include "update/check_error.hpp"
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace tessaline::update {
namespace {

struct TextCase {
    const char* name;
    const char* text;
    bool parses;
};

class VersionText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VersionText, ParsesOnlyTheStandardGrammar) {
    auto version = parse_semver(GetParam().text);
    EXPECT_EQ(version.has_value(), GetParam().parses);
    if (version) {
        // Printing must restore the text exactly, so details such as the zeros in 1.0.0+007 have
        // to survive parsing.
        EXPECT_EQ(to_string(*version), GetParam().text);
    }
}

// Leading zeros are refused in the three numbers and in a numeric pre-release identifier, but
// allowed in build metadata. The case past_64_bits is 2^64, one more than an unsigned 64-bit
// integer holds, and must be refused rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Semver, VersionText,
    ::testing::Values(TextCase{"plain", "0.6.0", true}, TextCase{"pre_and_build", "1.2.3-beta.1+build.5", true},
                      TextCase{"hyphen_in_pre", "1.0.0-alpha-1", true}, TextCase{"build_leading_zero", "1.0.0+007", true},
                      TextCase{"two_numbers", "1.2", false}, TextCase{"four_numbers", "1.2.3.4", false},
                      TextCase{"leading_v", "v1.2.3", false}, TextCase{"blank", " 1.2.3", false},
                      TextCase{"leading_zero", "01.2.3", false}, TextCase{"pre_leading_zero", "1.2.3-01", false},
                      TextCase{"empty_pre", "1.2.3-", false}, TextCase{"empty_identifier", "1.2.3-a..b", false},
                      TextCase{"empty_build", "1.2.3+", false}, TextCase{"bad_character", "1.2.3-a_b", false},
                      TextCase{"past_64_bits", "18446744073709551616.0.0", false}, TextCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* name;
    const char* lower;
    const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, RanksTheFirstBelowTheSecond) {
    auto lower = parse_semver(GetParam().lower);
    auto higher = parse_semver(GetParam().higher);
    // Both texts must parse before they are dereferenced below.
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(*lower, *higher);
    EXPECT_GT(*higher, *lower);
    EXPECT_NE(*lower, *higher);
}

INSTANTIATE_TEST_SUITE_P(
    Semver, VersionOrder,
    ::testing::Values(OrderCase{"patch", "0.6.0", "0.6.1"}, OrderCase{"minor_by_value", "0.9.0", "0.10.0"},
                      OrderCase{"major", "0.99.99", "1.0.0"}, OrderCase{"pre_below_release", "1.0.0-rc.1", "1.0.0"},
                      OrderCase{"numeric_pre_by_value", "1.0.0-beta.2", "1.0.0-beta.11"},
                      OrderCase{"numeric_below_alpha", "1.0.0-1", "1.0.0-alpha"},
                      OrderCase{"alpha_ascii", "1.0.0-alpha", "1.0.0-beta"},
                      OrderCase{"shorter_pre_lower", "1.0.0-alpha", "1.0.0-alpha.1"},
                      OrderCase{"no_build_lowest", "0.6.0", "0.6.0+b1"}, OrderCase{"build_ascii", "0.6.0+b1", "0.6.0+b2"},
                      OrderCase{"build_numeric_by_value", "0.6.0+9", "0.6.0+10"},
                      OrderCase{"build_fewer_zeros_lower", "0.6.0+7", "0.6.0+007"},
                      OrderCase{"build_numeric_below_alpha", "0.6.0+7", "0.6.0+a"},
                      OrderCase{"build_prefix_lower", "0.6.0+b", "0.6.0+b.1"},
                      OrderCase{"pre_before_build", "1.0.0-rc.1+zzz", "1.0.0+a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Semver, EqualTextsAreEqual) {
    EXPECT_EQ(*parse_semver("1.2.3-a.1+b.2"), *parse_semver("1.2.3-a.1+b.2"));
}

TEST(Semver, ParseVersionNamesTheTextItRefused) {
    auto refused = parse_version("1.2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "malformed: version 1.2 is not semver");
    EXPECT_TRUE(parse_version("1.2.3-beta.1+build.5"));
}

}  // namespace
}  // namespace tessaline::update
