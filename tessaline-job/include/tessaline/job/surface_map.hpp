#pragma once
// The surface-map document: the points where the probe touched the work, with
// the work coordinates in force, named by the SHA-256 of its canonical text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/job/job_error.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/job/surface_interpolation.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {
class Writer;
}

namespace tessaline::job {

struct ProbedWith {
    std::string wcs;  // "G54" and the like
    Xyz wco;          // the work coordinate offset
    friend bool operator==(const ProbedWith&, const ProbedWith&) = default;
};

struct SurfaceMap {
    std::uint32_t version = 1;
    std::uint64_t probed_at = 0;
    ProbedWith probed_with;
    std::string units = "mm";
    std::vector<std::array<double, 3>> points;  // x, y, z in the order probed
    friend bool operator==(const SurfaceMap&, const SurfaceMap&) = default;
};

// The canonical compact text: members in declared order, doubles in their
// shortest form with signed exponents ("1e+16"). Its bytes name the map.
std::string write_surface_map_json(const SurfaceMap& map);

// The SHA-256 of the canonical text, in lower-case hexadecimal.
std::string surface_map_name(const SurfaceMap& map);

// Reads a stored map: a newer version is refused first, then the record is
// read whole (exactly its five members), then the units must be "mm".
[[nodiscard]] JobResult<SurfaceMap> read_surface_map(const json::Value& document);

// The interpolation of the map's points for one product build; none when
// fewer than three points have finite coordinates.
std::optional<SurfaceInterpolation> build_interpolation(const SurfaceMap& map);

// The member "probedWith" of the surface map kept in the machine
// configuration file, written with that file's writer; null when absent.
void write_probed_with_field(json::Writer& writer, const std::optional<ProbedWith>& probed_with);

}  // namespace tessaline::job
