/*
 * Checks how loosely typed values become a work zero record, and how probed positions become a
 * surface map document in millimetres. Both functions are called directly, with no store or
 * machine behind them. In both, a missing work zero becomes G54 at 0, 0, 0.
 */
#include "machine/autolevel/probe_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tessaline::hub {
namespace {

// Values are read one by one: an unreadable one counts as 0 without spoiling the others, missing
// ones are 0, and those past the third are dropped. The text "Infinity" is readable, so it comes
// through as an infinite z.
TEST(WorkZeroRecord, ReadsTheOffsetLeniently) {
    const struct Case {
        const char* name;
        std::optional<std::string_view> wcs;
        std::vector<json::Value> values;
        job::ProbedWith expected;
    } cases[] = {
        {"texts of a status report", "G55", {"1.000", "-2.5", "0.125"}, {"G55", {1, -2.5, 0.125}}},
        {"two values give z 0", "G54", {"1", "2"}, {"G54", {1, 2, 0}}},
        {"no wcs", std::nullopt, {}, {"G54", {0, 0, 0}}},
        {"an empty wcs", "", {3, 4, 5, 6}, {"G54", {3, 4, 5}}},
        {"unreadable values", "G59", {"abc", json::Object{}, "Infinity"}, {"G59", {0, 0, std::numeric_limits<double>::infinity()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(work_zero_record(c.wcs, c.values), c.expected) << c.name;
}

TEST(ProbeFrameRecord, MakesTheMillimetreDocumentOfAProbing) {
    const std::vector<job::Xyz> positions = {{0, 0, -0.5}, {10, 0, 0.25}};
    const auto map = probe_frame_record(positions, 1700000000123, job::ProbedWith{"G55", {1, 2, 3}});
    EXPECT_EQ(map.version, 1u);
    EXPECT_EQ(map.probed_at, 1700000000123u);
    EXPECT_EQ(map.probed_with, (job::ProbedWith{"G55", {1, 2, 3}}));
    EXPECT_EQ(map.units, "mm");
    EXPECT_EQ(map.points, (std::vector<std::array<double, 3>>{{0, 0, -0.5}, {10, 0, 0.25}}));
    EXPECT_EQ(probe_frame_record({}, 0, std::nullopt).probed_with, (job::ProbedWith{"G54", {0, 0, 0}}));
}

}  // namespace
}  // namespace tessaline::hub
