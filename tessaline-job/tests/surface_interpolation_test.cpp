/*
 * Builds an interpolation from probed points and asks it for heights. Points are sorted into a
 * grid by coordinates rounded to a thousandth; inside a complete cell the height is bilinear, with
 * a gap in the grid a plane through near points takes over, and if neither works there is no
 * height.
 */
#include "tessaline/job/surface_interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaline::job {
namespace {

using Points = std::vector<std::array<double, 3>>;

// A half goes towards the larger number, so -0.0005 becomes 0 and not -0.001.
TEST(SurfaceInterpolation, RoundsHalvesUpToTheThousandth) {
    EXPECT_EQ(round_to_micron_grid(-0.0005), 0.0);
    EXPECT_EQ(round_to_micron_grid(1.2344), 1.234);
    EXPECT_EQ(round_to_micron_grid(1.2346), 1.235);
    EXPECT_EQ(round_to_micron_grid(-1.2346), -1.235);
}

TEST(SurfaceInterpolation, FullGridIsBilinearAndClampsOutside) {
    auto in = build_interpolation(Points{{0, 0, 0}, {10, 0, 1}, {0, 10, 2}, {10, 10, 3}});
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->grid);
    EXPECT_EQ(in->spacing_x, 10.0);
    EXPECT_EQ(in->spacing_y, 10.0);
    struct Case {
        double x, y, height, distance;
    };
    // The corner heights follow x/10 + y/5. The point 15, 5 is moved to the edge at 10, 5, giving
    // height 2 and distance 5; -3, -4 goes to the corner 0, 0, also 5 away.
    for (const Case& c : {Case{5, 5, 1.5, 0}, Case{15, 5, 2, 5}, Case{0, 0, 0, 0}, Case{10, 10, 3, 0},
                          Case{-3, -4, 0, 5}, Case{10, 0, 1, 0}}) {
        auto h = height_at(*in, c.x, c.y);
        ASSERT_TRUE(h) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(h->height, c.height) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(h->distance, c.distance) << c.x << "," << c.y;
    }
}

TEST(SurfaceInterpolation, PointsThatRoundTogetherShareACell) {
    // 10.0004 rounds to 10, so no third column appears, and the later height 7 replaces 3.
    auto in = build_interpolation(
        Points{{0, 0, 0}, {10, 0, 1}, {0, 10, 2}, {10, 10, 3}, {10.0004, 10, 7}});
    ASSERT_TRUE(in && in->grid);
    EXPECT_EQ(in->grid->xs.size(), 2u);
    EXPECT_EQ(in->grid->heights[1][1], 7.0);
}

// The three points lie on x/10 + y/5, which gives 3 at the missing corner and 0.2 + 0.6 at 2, 3.
TEST(SurfaceInterpolation, EmptyCellFallsBackToThePlaneOfTheNearestPoints) {
    auto in = build_interpolation(Points{{0, 0, 0}, {10, 0, 1}, {0, 10, 2}});
    ASSERT_TRUE(in && in->grid);
    EXPECT_FALSE(in->grid->heights[1][1]);
    auto h = height_at(*in, 10, 10);
    ASSERT_TRUE(h);
    EXPECT_DOUBLE_EQ(h->height, 3.0);
    auto inside = height_at(*in, 2, 3);
    ASSERT_TRUE(inside);
    EXPECT_DOUBLE_EQ(inside->height, 0.2 + 0.6);
}

// A single row makes no cell, and points on one line fix no plane, so even the probed point 1, 0
// has no height.
TEST(SurfaceInterpolation, PointsOnALineGiveNoHeight) {
    auto in = build_interpolation(Points{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}});
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->grid);
    EXPECT_EQ(in->spacing_x, 5.0);
    EXPECT_FALSE(height_at(*in, 1, 0));
    EXPECT_FALSE(height_at(*in, 1.5, 7));
}

TEST(SurfaceInterpolation, PointsWithNonFiniteCoordinatesAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto in = build_interpolation(Points{{0, 0, 0}, {10, 0, 1}, {nan, 5, 5}, {0, 10, 2}});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->points.size(), 3u);
    // A height that is not a number also drops its point, and the two left are too few.
    EXPECT_FALSE(build_interpolation(Points{{0, 0, 0}, {10, 0, nan}, {0, 10, 2}}));
    EXPECT_FALSE(build_interpolation(Points{}));
}

}  // namespace
}  // namespace tessaline::job
