/*
 * Turns a circular or helical move into a centre, a radius and a signed sweep, then derives
 * points, a bounding box and segment counts from them. arc_geometry does the validation, and the
 * other functions take its result and check little themselves. Sweep is positive counterclockwise
 * and negative clockwise in the plane's own axis order, and every later step relies on that sign.
 * Lengths stay in the caller's units, so tolerances and maximum lengths must use the same ones.
 */
#include "cnc/gcode/arc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cnc::gcode {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Turns a count computed in floating point (possibly NaN or huge) into
// 1 ... kMaxArcSegments.
std::uint32_t limit_count(double n) {
    // Written as a negation so that NaN also gives 1; the range is settled before the cast, which
    // is undefined for values that do not fit.
    if (!(n >= 1)) return 1;
    if (n >= kMaxArcSegments) return kMaxArcSegments;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

PlaneAxes plane_axes(Plane plane) {
    // Indices are first, second and linear axis in cyclic order, so ZX takes Z first and a
    // positive angle turns from Z towards X.
    switch (plane) {
        case Plane::ZX: return {2, 0, 1};
        case Plane::YZ: return {1, 2, 0};
        case Plane::XY: break;
    }
    return {0, 1, 2};
}

std::expected<ArcGeometry, ArcError> arc_geometry(Plane plane, bool inches, const Vec3& start, const Vec3& end,
                                                  const ArcWords& words) {
    const PlaneAxes axes = plane_axes(plane);
    // A full circle must also name an axis of the plane, even though its end equals its start.
    if (!words.has_axis[axes.first] && !words.has_axis[axes.second]) return std::unexpected(ArcError::NoAxes);

    const double d1 = end[axes.first] - start[axes.first];
    const double d2 = end[axes.second] - start[axes.second];
    double i = 0;
    double j = 0;
    if (words.r) {
        const double r = *words.r;
        if (start == end) return std::unexpected(ArcError::Invalid);
        const double w = 4 * r * r - d1 * d1 - d2 * d2;
        if (w < 0) return std::unexpected(ArcError::Invalid);
        const double chord = std::sqrt(d1 * d1 + d2 * d2);
        // A move along the linear axis alone has no chord in the plane, and
        // no centre can be found for it.
        if (chord == 0) return std::unexpected(ArcError::Invalid);
        // The centre lies on the chord's perpendicular bisector, and the sign of h picks the side.
        // From (0,0) to (10,0) with r = 10 clockwise, h is -1.732 and the centre (5,-8.66), a 60
        // degree arc; a negative r flips it to (5,8.66) and 300 degrees.
        double h = -std::sqrt(w) / chord;
        if (!words.clockwise) h = -h;
        if (r < 0) h = -h;
        i = (d1 - d2 * h) / 2;
        j = (d2 + d1 * h) / 2;
    } else {
        const std::array<const std::optional<double>*, 3> offsets{&words.i, &words.j, &words.k};
        const auto& first = *offsets[axes.first];
        const auto& second = *offsets[axes.second];
        if (!first && !second) return std::unexpected(ArcError::NoOffsets);
        i = first.value_or(0.0);
        j = second.value_or(0.0);
        double start_radius = std::sqrt(i * i + j * j);
        double end_radius = std::sqrt((d1 - i) * (d1 - i) + (d2 - j) * (d2 - j));
        if (inches) {
            start_radius *= 25.4;
            end_radius *= 25.4;
        }
        const double mismatch = std::fabs(end_radius - start_radius);
        // In millimetres, the radii may differ by 0.1% of the start radius, but by at least 0.005
        // and at most 0.5: 0.1 at radius 100.
        if (mismatch > 0.005 && (mismatch > 0.5 || mismatch > 0.001 * start_radius)) {
            return std::unexpected(ArcError::Invalid);
        }
        // A NaN slips through the comparisons above.
        if (std::isnan(mismatch)) return std::unexpected(ArcError::Invalid);
    }

    ArcGeometry arc;
    arc.start = start;
    arc.end = end;
    arc.plane = plane;
    arc.centre = {start[axes.first] + i, start[axes.second] + j};
    arc.radius = std::sqrt(i * i + j * j);
    const double e1 = end[axes.first] - arc.centre[0];
    const double e2 = end[axes.second] - arc.centre[1];
    // Signed angle from the start radius to the end radius. The wrap below forces the commanded
    // direction, and a near-zero angle becomes a full turn, so coinciding ends make a circle.
    double sweep = std::atan2(-i * e2 + j * e1, -i * e1 - j * e2);
    if (words.clockwise) {
        if (sweep >= -5e-7) sweep -= kTwoPi;
    } else if (sweep <= 5e-7) {
        sweep += kTwoPi;
    }
    arc.sweep = sweep;
    // Out-of-range numbers (a radius of 1e400 reads as infinity) give no arc
    // rather than one made of NaNs.
    if (!std::isfinite(arc.centre[0]) || !std::isfinite(arc.centre[1]) || !std::isfinite(arc.radius) ||
        !std::isfinite(arc.sweep)) {
        return std::unexpected(ArcError::Invalid);
    }
    return arc;
}

Vec3 arc_point_at(const ArcGeometry& arc, std::uint64_t i, std::uint64_t n) {
    // Returning the stored end keeps rounding and any radius mismatch out of the last point, and
    // avoids dividing by a zero n.
    if (i >= n) return arc.end;
    const PlaneAxes axes = plane_axes(arc.plane);
    const double t = static_cast<double>(i) / static_cast<double>(n);
    const double a = arc.sweep * t;
    const double s1 = arc.start[axes.first] - arc.centre[0];
    const double s2 = arc.start[axes.second] - arc.centre[1];
    const double c = std::cos(a);
    const double s = std::sin(a);
    Vec3 point{};
    point[axes.first] = c * s1 - s * s2 + arc.centre[0];
    point[axes.second] = s * s1 + c * s2 + arc.centre[1];
    point[axes.linear] = arc.start[axes.linear] + (arc.end[axes.linear] - arc.start[axes.linear]) * t;
    return point;
}

Bounds3 arc_points(const ArcGeometry& arc) {
    Bounds3 box;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        box.min[axis] = std::min(arc.start[axis], arc.end[axis]);
        box.max[axis] = std::max(arc.start[axis], arc.end[axis]);
    }
    const PlaneAxes axes = plane_axes(arc.plane);
    const double c1 = arc.centre[0];
    const double c2 = arc.centre[1];
    const double r = arc.radius;
    const double u = std::atan2(arc.start[axes.second] - c2, arc.start[axes.first] - c1);
    struct Quadrant {
        double angle;
        double first;
        double second;
    };
    const Quadrant quadrants[] = {
        {0, c1 + r, c2},
        {std::numbers::pi / 2, c1, c2 + r},
        {std::numbers::pi, c1 - r, c2},
        {3 * std::numbers::pi / 2, c1, c2 - r},
    };
    for (const Quadrant& q : quadrants) {
        // Angle travelled from the start to this extreme point, brought into 0 to below a full
        // turn; the arc reaches it only if its sweep is at least as long.
        double distance = std::fmod(arc.sweep >= 0 ? q.angle - u : u - q.angle, kTwoPi);
        if (distance < 0) distance += kTwoPi;
        // Adding a full turn to a tiny negative remainder can round to exactly a full turn.
        if (distance >= kTwoPi) distance -= kTwoPi;
        if (std::fabs(arc.sweep) < distance) continue;
        box.min[axes.first] = std::min(box.min[axes.first], q.first);
        box.max[axes.first] = std::max(box.max[axes.first], q.first);
        box.min[axes.second] = std::min(box.min[axes.second], q.second);
        box.max[axes.second] = std::max(box.max[axes.second], q.second);
    }
    return box;
}

std::uint32_t arc_segment_count(const ArcGeometry& arc, double tolerance, std::optional<double> max_length) {
    double n = 1;
    if (tolerance > 0 && arc.radius > 0) {
        // A chord spanning 2 * theta strays from the arc by the tolerance at its middle. Radius 10
        // and tolerance 0.01 give 71 segments for a full circle.
        const double x = std::clamp(1 - tolerance / arc.radius, -1.0, 1.0);
        const double theta = std::acos(x);
        if (theta > 0) n = std::max(std::ceil(std::fabs(arc.sweep) / (2 * theta)), 1.0);
    }
    if (max_length && *max_length > 0) {
        n = std::max(n, std::ceil(arc.radius * std::fabs(arc.sweep) / *max_length));
    }
    return limit_count(n);
}

std::uint32_t arc_segment_count_by_chord(const ArcGeometry& arc, double tolerance) {
    // q is the square of half the chord whose deviation equals the tolerance. Arc length over
    // chord is rounded down, so the same circle gets 70 segments here; q at or below 0 ends as 1.
    const double q = (2 * arc.radius - tolerance) * tolerance;
    double n = 0;
    if (q > 0) n = std::floor(std::fabs(arc.radius * arc.sweep / 2) / std::sqrt(q));
    return limit_count(n);
}

}  // namespace cnc::gcode
