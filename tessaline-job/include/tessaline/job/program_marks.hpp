#pragma once
// The analysis scan: lines go in one by one, in file order, blank lines
// included, and the Analysis comes out at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/analysis.hpp"
#include "tessaline/job/program_line.hpp"

namespace tessaline::job {

// X, Y and Z in millimetres, program coordinates; none while unknown.
using TrackedPosition = std::array<std::optional<double>, 3>;

// One line's motion as the position tracker sees it.
struct PositionStep {
    TrackedPosition start;
    TrackedPosition end;
    cnc::gcode::MotionKind motion = cnc::gcode::MotionKind::G0;  // G0 to G3
    // For G2 and G3: the last I, J, K and R words (millimetres), each none when
    // that word carries no number; the direction; which axes the line gave.
    std::optional<double> i, j, k, r;
    bool clockwise = false;
    std::array<bool, 3> given{false, false, false};
};

// The least and greatest value of an arc along the two axes of its plane.
struct ArcExtent {
    std::array<std::size_t, 2> axes{0, 1};  // 0 X, 1 Y, 2 Z
    std::array<double, 2> min{0.0, 0.0};
    std::array<double, 2> max{0.0, 0.0};
};

struct ProgramMarks {
    cnc::gcode::ModalState modal;
    TrackedPosition position;
    std::array<std::optional<double>, 3> least;
    std::array<std::optional<double>, 3> greatest;
    std::optional<FirstPosition> first_position;
    std::optional<std::uint64_t> first_cut;
    std::optional<bool> inches_at_first_position;
    std::optional<std::int64_t> tool;
    std::optional<double> spindle_speed;
    bool feed_given = false;
    std::optional<Spindle> spindle;
    std::optional<std::int64_t> first_wcs;
    std::vector<Entry> origin_moves;
    std::vector<Entry> home_returns;
    std::vector<Entry> work_offset_changes;
    std::vector<Entry> expressions;
    std::vector<Entry> machine_coordinates;
    std::vector<ToolChange> tools;
    std::vector<std::string> truncated;
    std::optional<Entry> relative_entry;
    std::optional<ProgramEnd> program_end;
    std::uint64_t tool_change_count = 0;
    bool feed_before_first_cut = false;
    std::vector<RefusedLine> refused_lines;  // the first kAnalysisListLimit
    std::uint64_t refused_line_count = 0;
};

// Adds line `number` (1, 2, 3 ... in file order) to the marks.
void scan_program_marks(ProgramMarks& marks, std::uint64_t number, const ProgramLine& line);

// The position tracker shared with the product builder: updates the modal
// state and the position; none when the line makes no motion.
std::optional<PositionStep> track_position(cnc::gcode::ModalState& modal, TrackedPosition& position,
                                           const ProgramLine& line);

// None when the plane's axes are not known at both ends or the arc cannot be
// drawn.
std::optional<ArcExtent> arc_extent(cnc::gcode::Plane plane, const PositionStep& step);

// Appends {number, trimmed text} to one of the marks' lists, `name` being the
// list's member name, under the 20-item rule.
void record_entry(ProgramMarks& marks, std::vector<Entry>& list, std::string_view name, std::uint64_t number,
                  const ProgramLine& line);

// Counts line `number` as one the controller refuses with GRBL error `error`
// (the time estimate's verdict), and lists it while the list has room.
void record_refused_line(ProgramMarks& marks, std::uint64_t number, const ProgramLine& line, int error);

Analysis analysis_from_marks(const ProgramMarks& marks);

}  // namespace tessaline::job
