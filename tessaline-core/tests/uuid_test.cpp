/*
 * Draws a thousand ids from new_uuid_v4, matches their form and, through a set, catches a repeat.
 */
#include "uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tessaline {
namespace {

TEST(NewUuidV4, IsLowerCaseVersionFourWithTheVariantBitsAndNeverRepeats) {
    // The fixed 4 is the version digit; [89ab] has the variant's top bits 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace tessaline
