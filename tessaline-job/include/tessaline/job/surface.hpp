#pragma once
// Surface correction: every absolute move whose start and end are known gets
// the height of the probed surface under the tool added to its Z. Straight
// moves are cut at half the map's spacing and arcs into straight segments
// within the arc tolerance, so the tool follows the surface between probed
// points. Moves that cannot be corrected pass as written and are counted.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/program_line.hpp"
#include "tessaline/job/surface_interpolation.hpp"
#include "tessaline/job/text.hpp"
#include "tessaline/job/transform.hpp"

namespace tessaline::job {

// Why an unknown Z is unknown.
enum class HeightState { NoHeightYet, AfterMachineCoordinates, AfterToolOffset, HeightGiven };

struct LineCounter {
    std::uint64_t count = 0;
    std::optional<std::uint64_t> first_line;
    void count_line(const LineOrigin& origin);
};

class SurfaceTransform final : public Transform {
public:
    // arc_tolerance in millimetres.
    SurfaceTransform(SurfaceInterpolation interpolation, double arc_tolerance);

    void apply(const ChainLine& line, std::vector<ChainLine>& out) override;
    std::vector<Warning> finish() override;

private:
    using Position = std::array<std::optional<double>, 3>;

    void correct(const ChainLine& line, const ProgramLine& parsed, const std::array<std::optional<double>, 3>& xyz,
                 const Position& former, bool start_known, const std::array<double, 3>& target,
                 const std::optional<MotionWord>& prefix, std::vector<ChainLine>& out);

    cnc::gcode::ModalState modal_;
    Position source_;
    Position corrected_;
    std::optional<MotionWord> pending_motion_;
    SurfaceInterpolation interpolation_;
    double arc_tolerance_;
    HeightState height_state_ = HeightState::NoHeightYet;
    LineCounter relative_lines_;
    LineCounter outside_lines_;
    LineCounter after_machine_lines_;
    LineCounter before_first_height_lines_;
    LineCounter after_tool_offset_lines_;
    LineCounter arc_lines_;
    std::set<std::uint32_t> outside_pieces_;
    double max_outside_ = 0.0;
    std::set<std::string> planes_;
};

}  // namespace tessaline::job
