/*
 * Checks how arc blocks become geometry and how that geometry is then used. Most tests fill an
 * ArcWords, pass it with the plane, start and end to arc_geometry, and compare centre, radius and
 * signed sweep, where a clockwise arc has a negative sweep. Successful arcs are fed on to the
 * point and bounding box functions. The segment count tests skip that path and set radius and
 * sweep by hand.
 */
#include "cnc/gcode/arc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace cnc::gcode {
namespace {

constexpr double kPi = std::numbers::pi;

ArcWords xy_words(bool clockwise) {
    ArcWords words;
    words.clockwise = clockwise;
    words.has_axis = {true, true, false};
    return words;
}

// The chord from (0, 0) to (10, 0) has half length 5, so R 10 puts the centre sqrt(100 - 25) =
// 8.66 off its midpoint. Clockwise, positive R takes the short 60 degree arc with the centre
// below; negative R takes the 300 degree arc with the centre above. R 5 is exactly half the chord,
// which leaves the centre on it and gives a half circle.
TEST(ArcGeometry, RadiusForm) {
    struct {
        double r;
        double centre_y;
        double sweep;
    } const cases[] = {
        {10, -8.660254037844386, -kPi / 3},
        {-10, 8.660254037844386, -5 * kPi / 3},
        {5, 0, -kPi},
    };
    for (const auto& c : cases) {
        ArcWords words = xy_words(true);
        words.r = c.r;
        const auto arc = arc_geometry(Plane::XY, false, {0, 0, 0}, {10, 0, 0}, words);
        ASSERT_TRUE(arc) << c.r;
        EXPECT_NEAR(arc->centre[0], 5, 1e-9);
        EXPECT_NEAR(arc->centre[1], c.centre_y, 1e-9);
        EXPECT_NEAR(arc->radius, std::fabs(c.r), 1e-9);
        EXPECT_NEAR(arc->sweep, c.sweep, 1e-7);
    }
    // Turning the other way mirrors the centre across the chord and flips the sign of the sweep.
    ArcWords ccw = xy_words(false);
    ccw.r = 10;
    const auto up = arc_geometry(Plane::XY, false, {0, 0, 0}, {10, 0, 0}, ccw);
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->centre[1], 8.660254037844386, 1e-9);
    EXPECT_NEAR(up->sweep, kPi / 3, 1e-9);
}

ArcWords with_axes(std::array<bool, 3> axes) {
    ArcWords words;
    words.has_axis = axes;
    return words;
}

ArcWords radius_words(double r, std::array<bool, 3> axes) {
    ArcWords words = with_axes(axes);
    words.r = r;
    return words;
}

// Offers no J, so in the XY plane a block with only K has no usable offset.
ArcWords offset_words(std::optional<double> i, std::optional<double> k, std::array<bool, 3> axes) {
    ArcWords words = with_axes(axes);
    words.i = i;
    words.k = k;
    return words;
}

// R 4 cannot span a chord of 10, whose half is 5. When start and end agree within the plane there
// is no chord to place a centre from, even if Z moves. Infinite and NaN radii must be refused
// rather than spread into the centre. NoAxes and NoOffsets are judged against the selected plane:
// Y does not count in ZX, nor K in XY.
TEST(ArcGeometry, RefusesArcsThatCannotBeBuilt) {
    struct {
        const char* what;
        Plane plane;
        Vec3 start;
        Vec3 end;
        ArcWords words;
        ArcError error;
    } const cases[] = {
        {"R too small", Plane::XY, {0, 0, 0}, {10, 0, 0}, radius_words(4, {true, false, false}), ArcError::Invalid},
        {"R with start equal to end", Plane::XY, {1, 2, 3}, {1, 2, 3}, radius_words(5, {true, false, false}),
         ArcError::Invalid},
        {"R with only a Z move", Plane::XY, {0, 0, 0}, {0, 0, 5}, radius_words(5, {true, false, true}),
         ArcError::Invalid},
        {"R out of range", Plane::XY, {0, 0, 0}, {1, 0, 0},
         radius_words(std::numeric_limits<double>::infinity(), {true, false, false}), ArcError::Invalid},
        {"R not a number", Plane::XY, {0, 0, 0}, {1, 0, 0},
         radius_words(std::numeric_limits<double>::quiet_NaN(), {true, false, false}), ArcError::Invalid},
        {"no offsets", Plane::XY, {0, 0, 0}, {1, 0, 0}, offset_words(std::nullopt, 1, {true, false, false}),
         ArcError::NoOffsets},
        {"ZX block with only Y", Plane::ZX, {0, 0, 0}, {0, 1, 0}, offset_words(1, std::nullopt, {false, true, false}),
         ArcError::NoAxes},
        {"XY block with only Z", Plane::XY, {0, 0, 0}, {0, 0, 1}, offset_words(1, std::nullopt, {false, false, true}),
         ArcError::NoAxes},
    };
    for (const auto& c : cases) {
        const auto arc = arc_geometry(c.plane, false, c.start, c.end, c.words);
        // Stops here on success, because error() may be read only when there is no value.
        ASSERT_FALSE(arc) << c.what;
        EXPECT_EQ(arc.error(), c.error) << c.what;
    }
}

// With offsets, equal start and end mean a whole turn and not an empty move; the direction decides
// the sign.
TEST(ArcGeometry, FullCircleWhenEndMeetsStart) {
    ArcWords words = xy_words(false);
    words.i = 5;
    const auto ccw = arc_geometry(Plane::XY, false, {0, 0, 0}, {0, 0, 0}, words);
    ASSERT_TRUE(ccw);
    EXPECT_DOUBLE_EQ(ccw->sweep, 2 * kPi);
    EXPECT_EQ(ccw->centre, (std::array<double, 2>{5, 0}));
    words.clockwise = true;
    const auto cw = arc_geometry(Plane::XY, false, {0, 0, 0}, {0, 0, 0}, words);
    ASSERT_TRUE(cw);
    EXPECT_DOUBLE_EQ(cw->sweep, -2 * kPi);
}

TEST(ArcGeometry, OffsetFormRadiusTolerance) {
    // Start at (r, 0) about the origin; the end is a quarter turn on, with
    // its radius off by `mismatch`.
    struct {
        double radius;
        double mismatch;
        bool inches;
        bool accepted;
    } const cases[] = {
        {10, 0.004, false, true},    {10, 0.006, false, true},    {10, 0.02, false, false},
        {1000, 0.6, false, false},   {1000, 0.4, false, true},    {0.2, 0.0003, true, false},
        {0.2, 0.0001, true, true},
    };
    // At radius 10 a mismatch of 0.006 is 0.06 percent and passes, while 0.02 is 0.2 percent and
    // fails. At radius 1000 the same 0.06 percent is 0.6 and fails, so a relative limit alone is
    // not enough: an absolute one lies between 0.4 and 0.6. In inches, 0.0003 on 0.2 is 0.15
    // percent and fails.
    for (const auto& c : cases) {
        ArcWords words = xy_words(false);
        words.i = -c.radius;
        const auto arc = arc_geometry(Plane::XY, c.inches, {c.radius, 0, 0}, {0, c.radius + c.mismatch, 0}, words);
        EXPECT_EQ(arc.has_value(), c.accepted) << c.radius << " " << c.mismatch;
    }
}

TEST(ArcGeometry, UsesThePlaneAxes) {
    // G18: Z is the first axis and X the second; K and I are the offsets.
    ArcWords words;
    words.clockwise = false;
    words.has_axis = {true, false, true};
    words.k = -5;
    const auto arc = arc_geometry(Plane::ZX, false, {0, 7, 5}, {5, 9, 0}, words);
    ASSERT_TRUE(arc);
    EXPECT_EQ(arc->centre, (std::array<double, 2>{0, 0}));
    EXPECT_NEAR(arc->sweep, kPi / 2, 1e-12);
    const Vec3 middle = arc_point_at(*arc, 1, 2);
    EXPECT_NEAR(middle[2], 5 * std::cos(kPi / 4), 1e-12);
    EXPECT_NEAR(middle[0], 5 * std::sin(kPi / 4), 1e-12);
    // Y is off the plane and moves linearly, so halfway from 7 to 9 is 8.
    EXPECT_DOUBLE_EQ(middle[1], 8);

    ArcWords yz;
    yz.clockwise = true;
    yz.has_axis = {false, true, true};
    yz.j = -5;
    // In (Y, Z) order this runs from (5, 0) to (0, -5), a clockwise quarter turn.
    const auto arc_yz = arc_geometry(Plane::YZ, false, {1, 5, 0}, {1, 0, -5}, yz);
    ASSERT_TRUE(arc_yz);
    EXPECT_NEAR(arc_yz->sweep, -kPi / 2, 1e-12);
}

TEST(ArcPointAt, RunsFromStartToExactlyTheEnd) {
    ArcWords words = xy_words(true);
    words.r = 10;
    const auto arc = arc_geometry(Plane::XY, false, {0, 0, 1}, {10, 0, 3}, words);
    ASSERT_TRUE(arc);
    const Vec3 first = arc_point_at(*arc, 0, 8);
    EXPECT_NEAR(first[0], 0, 1e-12);
    EXPECT_NEAR(first[1], 0, 1e-12);
    EXPECT_EQ(first[2], 1);
    // The last point is compared exactly, so rounding in the sines and cosines cannot leave a gap
    // before the next move. An index past the count, or a count of zero, also gives the end.
    EXPECT_EQ(arc_point_at(*arc, 8, 8), arc->end);
    EXPECT_EQ(arc_point_at(*arc, 9, 8), arc->end);
    EXPECT_EQ(arc_point_at(*arc, 0, 0), arc->end);
    for (unsigned i = 0; i <= 8; ++i) {
        const Vec3 p = arc_point_at(*arc, i, 8);
        EXPECT_NEAR(std::hypot(p[0] - arc->centre[0], p[1] - arc->centre[1]), 10, 1e-9);
    }
}

TEST(ArcPoints, WidensTheBoxByTheQuadrantsReached) {
    struct {
        const char* what;
        Vec3 start;
        Vec3 end;
        bool clockwise;
        Vec3 min;
        Vec3 max;
    } const cases[] = {
        {"ccw quarter", {5, 0, 0}, {0, 5, 0}, false, {0, 0, 0}, {5, 5, 0}},
        {"ccw half", {5, 0, 0}, {-5, 0, 0}, false, {-5, 0, 0}, {5, 5, 0}},
        {"cw half", {5, 0, 0}, {-5, 0, 0}, true, {-5, -5, 0}, {5, 0, 0}},
        {"ccw three quarters", {5, 0, 0}, {0, -5, 0}, false, {-5, -5, 0}, {5, 5, 0}},
    };
    for (const auto& c : cases) {
        // The offsets put the centre at the origin, so the extremes are at plus or minus 5 on the
        // axes. The half turns share both end points and differ only in whether they cross +Y or
        // -Y, which a box made from the end points alone would miss.
        ArcWords words = xy_words(c.clockwise);
        words.i = -c.start[0];
        words.j = -c.start[1];
        const auto arc = arc_geometry(Plane::XY, false, c.start, c.end, words);
        ASSERT_TRUE(arc) << c.what;
        const Bounds3 box = arc_points(*arc);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(box.min[axis], c.min[axis], 1e-12) << c.what << " axis " << axis;
            EXPECT_NEAR(box.max[axis], c.max[axis], 1e-12) << c.what << " axis " << axis;
        }
    }
}

TEST(ArcSegmentCount, KeepsTheToleranceAndTheMaximumLength) {
    ArcGeometry half;
    half.radius = 10;
    half.sweep = kPi;
    // One step may turn 2 * acos(1 - 0.01 / 10), about 0.0894 radians; pi over that is 35.1,
    // rounded up to 36.
    EXPECT_EQ(arc_segment_count(half, 0.01), 36u);
    // The arc is 31.4 long, so pieces of at most 0.5 need 63. A maximum of zero, as on the next
    // line, sets no limit.
    EXPECT_EQ(arc_segment_count(half, 0.01, 0.5), 63u);
    EXPECT_EQ(arc_segment_count(half, 0.01, 0.0), 36u);
    EXPECT_EQ(arc_segment_count(half, 0), 1u);
    EXPECT_EQ(arc_segment_count(half, 100), 1u);  // acos is held at pi
    ArcGeometry huge;
    huge.radius = 1e6;
    huge.sweep = 2 * kPi;
    EXPECT_EQ(arc_segment_count(huge, 1e-9), kMaxArcSegments);
    // The quotient is far beyond any integer type, so it has to be capped before conversion.
    EXPECT_EQ(arc_segment_count(huge, 0, 1e-300), kMaxArcSegments);
    ArcGeometry broken;
    broken.radius = 10;
    broken.sweep = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(arc_segment_count(broken, 0.01, 1.0), 1u);

    // The chord count also comes to about 35.1 but is rounded down.
    EXPECT_EQ(arc_segment_count_by_chord(half, 0.01), 35u);
    EXPECT_EQ(arc_segment_count_by_chord(half, 0), 1u);
    EXPECT_EQ(arc_segment_count_by_chord(huge, 1e-9), kMaxArcSegments);
}

}  // namespace
}  // namespace cnc::gcode
