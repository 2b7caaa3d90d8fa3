#pragma once
// The surface-map document: the points where the probe touched the work, with
// the work coordinates in force, named by the SHA-256 of its canonical text.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tessaline/job/points.hpp"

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

}  // namespace tessaline::job
