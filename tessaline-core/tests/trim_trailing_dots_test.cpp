/*
 * Runs a table of names through trim_trailing_dots: end dots go first, then each lowercase .local
 * suffix, and a dot that this uncovers stays, so desk..local gives desk.
 */
#include "trim_trailing_dots.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(TrimTrailingDots, Names) {
    struct Case {
        const char* name;
        const char* bare;
    } cases[] = {
        {"desk.local.", "desk"}, {"desk.local.local", "desk"}, {"desk...", "desk"}, {"desk..local", "desk."},
        {"DESK.LOCAL", "DESK.LOCAL"}, {"desk", "desk"}, {"", ""}, {".local", ""}, {"a.local..", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_trailing_dots(c.name), c.bare) << c.name;
}

}  // namespace
}  // namespace tessaline
