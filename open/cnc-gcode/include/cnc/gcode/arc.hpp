#pragma once
// The geometry of G2/G3 arcs with GRBL 1.1's rules and tolerances: centre,
// radius and signed sweep, points along the arc, its bounding box and the
// number of straight segments that follow it within a tolerance. Angles are
// radians; lengths are in the program's units unless stated.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "cnc/gcode/modes.hpp"

namespace cnc::gcode {

// The two arc axes and the linear axis of a plane (X = 0, Y = 1, Z = 2):
// XY gives X, Y, Z; ZX gives Z, X, Y; YZ gives Y, Z, X.
struct PlaneAxes {
    std::size_t first;
    std::size_t second;
    std::size_t linear;
};
PlaneAxes plane_axes(Plane plane);

// What a block says about its arc. I belongs to X, J to Y, K to Z.
struct ArcWords {
    std::optional<double> i;
    std::optional<double> j;
    std::optional<double> k;
    std::optional<double> r;
    bool clockwise = false;  // G2
    std::array<bool, 3> has_axis{};  // the block has an X, Y, Z word
};

struct ArcGeometry {
    Vec3 start{};
    Vec3 end{};
    std::array<double, 2> centre{};  // on the plane's first and second axis
    double radius = 0;
    double sweep = 0;  // negative clockwise, positive counter-clockwise
    Plane plane = Plane::XY;
};

enum class ArcError : std::uint8_t {
    NoAxes = 0,     // neither arc axis has a word
    NoOffsets = 1,  // offset form without an offset on either arc axis
    Invalid = 2,    // no arc fits the words
};

inline constexpr std::uint32_t kMaxArcSegments = 1'000'000;

// `end` is the block's target, already resolved by the caller. With `inches`
// the offset form's radius tolerances are checked in millimetres.
std::expected<ArcGeometry, ArcError> arc_geometry(Plane plane, bool inches, const Vec3& start, const Vec3& end,
                                                  const ArcWords& words);

// The point at step i of n: the start turned about the centre by sweep x i/n,
// the linear axis moved evenly; exactly the end when i >= n.
Vec3 arc_point_at(const ArcGeometry& arc, std::uint64_t i, std::uint64_t n);

struct Bounds3 {
    Vec3 min{};
    Vec3 max{};
};

// The box of the start, the end and every quadrant point that the sweep
// reaches.
Bounds3 arc_points(const ArcGeometry& arc);

// Straight segments that stay within `tolerance` of the arc and, when given
// and positive, are no longer than `max_length`: 1 ... 1,000,000.
std::uint32_t arc_segment_count(const ArcGeometry& arc, double tolerance,
                                std::optional<double> max_length = std::nullopt);

// The segment count from the chord length that keeps `tolerance`:
// 1 ... 1,000,000.
std::uint32_t arc_segment_count_by_chord(const ArcGeometry& arc, double tolerance);

}  // namespace cnc::gcode
