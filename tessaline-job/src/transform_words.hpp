#pragma once
// Small words the rotate and surface stages share when they name a line or a
// plane in their warnings.

#include <cstdint>
#include <string>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/chain.hpp"

namespace tessaline::job {

// The G-code word that selects the plane.
inline std::string plane_word(cnc::gcode::Plane plane) {
    switch (plane) {
        case cnc::gcode::Plane::XY: return "G17";
        case cnc::gcode::Plane::ZX: return "G18";
        case cnc::gcode::Plane::YZ: return "G19";
    }
    return "G17";
}

// The source line a warning names; link lines have none and name line 0.
inline std::uint64_t warning_line_of(const LineOrigin& origin) {
    return origin.kind == LineKind::Link ? 0 : origin.source_line;
}

}  // namespace tessaline::job
