#pragma once
// Small pieces the rotate and surface stages share: the words they name a
// line or a plane by in their warnings, and the motion they carry over.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/chain.hpp"
#include "tessaline/job/program_line.hpp"
#include "tessaline/job/text.hpp"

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

// A stage that rewrote a line may leave the modal motion to be restated
// (`pending`). The next line that moves axes without a motion code of its own
// takes it as its prefix; a line with its own motion code makes it moot.
inline std::optional<MotionWord> take_motion_prefix(const ProgramLine& parsed, bool has_axes,
                                                    cnc::gcode::CoordinateCommand kind,
                                                    std::optional<MotionWord>& pending) {
    if (cnc::gcode::has_motion_code(parsed.g_codes)) {
        pending.reset();
        return std::nullopt;
    }
    if (has_axes && kind != cnc::gcode::CoordinateCommand::OffsetSetting) return std::exchange(pending, std::nullopt);
    return std::nullopt;
}

}  // namespace tessaline::job
