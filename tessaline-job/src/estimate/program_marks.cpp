/*
 * Gathers facts about a whole program, one line at a time, in ProgramMarks and then copies them
 * into an Analysis. scan_program_marks reads codes and words, then hands the line to
 * track_position, which keeps the modal state and a position whose axes are in millimetres or
 * unknown; the step it returns feeds the first cut, first position and bounds. Lines must come in
 * program order, because modes, tool, speed and position carry over. Lists stop growing at
 * kAnalysisListLimit while scanning goes on.
 */
#include "tessaline/job/program_marks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/unicode_text.hpp"

namespace tessaline::job {

namespace gc = cnc::gcode;

namespace {

constexpr double kMillimetresPerInch = 25.4;

// Codes are held as ten times the number written: G54 is 540, G59.1 is 591 and M30 is 300.
bool holds(const std::vector<std::int64_t>& codes, std::int64_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_work_coordinate_system(std::int64_t code) {
    switch (code) {
        case 540: case 550: case 560: case 570: case 580: case 590: case 591: case 592: case 593: return true;
        default: return false;
    }
}

// The last word of that letter, present or not, and its number.
const gc::Word* last_word(const std::vector<gc::Word>& words, char letter) {
    for (auto it = words.rbegin(); it != words.rend(); ++it)
        if (it->letter == letter) return &*it;
    return nullptr;
}

// An absent value stays absent; 2 under inch units becomes 50.8.
std::optional<double> in_millimetres(std::optional<double> value, bool inches) {
    if (value && inches) return *value * kMillimetresPerInch;
    return value;
}

// A coordinate that overflows is not a place anybody can reach, and could not
// be written into the analysis and read back: it leaves the axis unknown.
std::optional<double> finite_or_unknown(double value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

// A T number as a tool: cut toward zero, held to the 64-bit range, NaN as 0.
std::int64_t tool_number(double value) {
    if (std::isnan(value)) return 0;
    // As a double this constant rounds up to 2^63, the first value that does not fit, hence >=
    // here. Casting an out-of-range double would be undefined behaviour.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// An axis without a range takes its first low and high as they are. One non-finite end discards
// the pair, so the stored bounds stay finite.
void widen(ProgramMarks& marks, std::size_t axis, double low, double high) {
    if (!std::isfinite(low) || !std::isfinite(high)) return;
    auto& least = marks.least[axis];
    auto& greatest = marks.greatest[axis];
    least = least ? std::min(*least, low) : low;
    greatest = greatest ? std::max(*greatest, high) : high;
}

}  // namespace

// Once the list is full, its name goes into truncated a single time and further entries are
// dropped.
void record_entry(ProgramMarks& marks, std::vector<Entry>& list, std::string_view name, std::uint64_t number,
                  const ProgramLine& line) {
    if (list.size() < kAnalysisListLimit) {
        list.push_back(Entry{number, std::string(gc::trim_unicode_white_space(line.text))});
        return;
    }
    if (std::find(marks.truncated.begin(), marks.truncated.end(), name) == marks.truncated.end())
        marks.truncated.emplace_back(name);
}

// The count goes on past the list limit, so it gives the true total even when the list is cut
// short.
void record_refused_line(ProgramMarks& marks, std::uint64_t number, const ProgramLine& line, int error) {
    marks.refused_line_count += 1;
    if (marks.refused_lines.size() < kAnalysisListLimit) {
        marks.refused_lines.push_back(RefusedLine{number, std::string(gc::trim_unicode_white_space(line.text)),
                                                  static_cast<std::uint32_t>(error)});
    }
}

// Returns a step only for a motion with at least one X, Y or Z value; other lines may still change
// position or make axes unknown. Callers must pass every line, including those that yield no step.
std::optional<PositionStep> track_position(gc::ModalState& modal, TrackedPosition& position,
                                           const ProgramLine& line) {
    const std::optional<std::int64_t> previous_wcs = modal.wcs;
    // Applied before the coordinates are read, so a change of units or distance mode on this line
    // governs its own numbers.
    gc::apply_modal_words(modal, line.words);
    // Known coordinates belong to the system they were given in, so a change to another one
    // forgets them. The first selection, with none before it, keeps them.
    if (previous_wcs && modal.wcs != previous_wcs) position = {};
    // G49 cancels the tool length offset, which shifts Z by an amount not tracked here.
    if (holds(line.g_codes, 490)) position[2].reset();

    const std::array<std::optional<double>, 3> values{
        in_millimetres(gc::last_word_value(line.words, 'X'), modal.inches),
        in_millimetres(gc::last_word_value(line.words, 'Y'), modal.inches),
        in_millimetres(gc::last_word_value(line.words, 'Z'), modal.inches)};

    switch (gc::classify_coordinate_command(line.g_codes)) {
        case gc::CoordinateCommand::OffsetSetting: {
            // G92 declares the current place to have the given values, so those axes become known
            // without any motion. Other offset commands shift the named axes by an amount not
            // followed here, so they become unknown.
            const bool sets_position = holds(line.g_codes, 920);
            for (std::size_t axis = 0; axis < 3; ++axis)
                if (values[axis]) position[axis] = sets_position ? finite_or_unknown(*values[axis]) : std::nullopt;
            return std::nullopt;
        }
        case gc::CoordinateCommand::HomeReturn:
            position = {};
            return std::nullopt;
        case gc::CoordinateCommand::MachineMove:
            // Machine coordinates say nothing about the place in work coordinates, so the named
            // axes become unknown and the rest are kept.
            for (std::size_t axis = 0; axis < 3; ++axis)
                if (values[axis]) position[axis].reset();
            return std::nullopt;
        case gc::CoordinateCommand::None: break;
    }

    if (!values[0] && !values[1] && !values[2]) return std::nullopt;
    if (modal.motion == gc::MotionKind::Cancel) return std::nullopt;
    // A probe stops where it makes contact, not necessarily at its target.
    if (modal.motion == gc::MotionKind::Probe) {
        for (std::size_t axis = 0; axis < 3; ++axis)
            if (values[axis]) position[axis].reset();
        return std::nullopt;
    }

    PositionStep step;
    // Taken before the loop moves position on, because an arc needs both of its ends.
    step.start = position;
    step.motion = modal.motion;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!values[axis]) continue;
        step.given[axis] = true;
        // A relative distance from an unknown axis leaves it unknown, while a known 10 with a
        // distance of 5 becomes 15. The axis is flagged as given in either case.
        if (!modal.incremental)
            position[axis] = finite_or_unknown(*values[axis]);
        else if (position[axis])
            position[axis] = finite_or_unknown(*position[axis] + *values[axis]);
    }
    step.end = position;
    if (modal.motion == gc::MotionKind::G2 || modal.motion == gc::MotionKind::G3) {
        step.i = in_millimetres(gc::last_word_value(line.words, 'I'), modal.inches);
        step.j = in_millimetres(gc::last_word_value(line.words, 'J'), modal.inches);
        step.k = in_millimetres(gc::last_word_value(line.words, 'K'), modal.inches);
        step.r = in_millimetres(gc::last_word_value(line.words, 'R'), modal.inches);
        step.clockwise = modal.motion == gc::MotionKind::G2;
    }
    return step;
}

// Finds the range an arc covers on the two axes of its plane. Both must be known at start and end;
// the third may be unknown, since the 0 put in for it is not returned.
std::optional<ArcExtent> arc_extent(gc::Plane plane, const PositionStep& step) {
    ArcExtent extent;
    switch (plane) {
        case gc::Plane::XY: extent.axes = {0, 1}; break;
        case gc::Plane::ZX: extent.axes = {0, 2}; break;
        case gc::Plane::YZ: extent.axes = {1, 2}; break;
    }
    for (std::size_t axis : extent.axes)
        if (!step.start[axis] || !step.end[axis]) return std::nullopt;
    const gc::Vec3 start{step.start[0].value_or(0.0), step.start[1].value_or(0.0), step.start[2].value_or(0.0)};
    const gc::Vec3 end{step.end[0].value_or(0.0), step.end[1].value_or(0.0), step.end[2].value_or(0.0)};
    gc::ArcWords words;
    words.i = step.i;
    words.j = step.j;
    words.k = step.k;
    words.r = step.r;
    words.clockwise = step.clockwise;
    words.has_axis = step.given;
    const auto geometry = gc::arc_geometry(plane, false, start, end, words);
    // Without usable geometry the caller still has the end point, which it has already added to
    // the bounds.
    if (!geometry) return std::nullopt;
    const gc::Bounds3 box = gc::arc_points(*geometry);
    for (std::size_t k = 0; k < 2; ++k) {
        extent.min[k] = box.min[extent.axes[k]];
        extent.max[k] = box.max[extent.axes[k]];
    }
    return extent;
}

void scan_program_marks(ProgramMarks& marks, std::uint64_t number, const ProgramLine& line) {
    if (line.has_expression) {
        record_entry(marks, marks.expressions, "expressions", number, line);
        return;
    }
    if (line.words.empty()) return;

    // One line may enter several lists, or the same list more than once, as each code is judged
    // separately.
    for (const std::int64_t code : line.g_codes) {
        if ((code >= 100 && code <= 109) || (code >= 920 && code <= 923)) {
            record_entry(marks, marks.origin_moves, "originMoves", number, line);
        } else if (code == 280 || code == 300) {
            record_entry(marks, marks.home_returns, "homeReturns", number, line);
        } else if (is_work_coordinate_system(code)) {
            // Changes are measured against the first system, not the previous one: G54, G55, G54
            // lists only the G55 line.
            if (!marks.first_wcs)
                marks.first_wcs = code;
            else if (code != *marks.first_wcs)
                record_entry(marks, marks.work_offset_changes, "workOffsetChanges", number, line);
        } else if (code == 530) {
            record_entry(marks, marks.machine_coordinates, "machineCoordinates", number, line);
        }
    }

    // Read before the tool change and spindle checks, so a T or S on the same line as M6 or M3
    // already counts.
    if (const auto tool = gc::last_word_value(line.words, 'T')) marks.tool = tool_number(*tool);
    if (const auto speed = gc::last_word_value(line.words, 'S')) marks.spindle_speed = *speed;
    if (gc::last_word_value(line.words, 'F')) marks.feed_given = true;

    if (holds(line.m_codes, 60)) {
        marks.tool_change_count += 1;
        if (marks.tools.size() < kAnalysisListLimit) {
            marks.tools.push_back(ToolChange{marks.tool, number});
        } else if (std::find(marks.truncated.begin(), marks.truncated.end(), "tools") == marks.truncated.end()) {
            marks.truncated.emplace_back("tools");
        }
    }

    // Keeps only the first spindle start, and only if no earlier line has cut. The cut on this
    // line is noted further down, so M3 on the first cutting line still qualifies. With M3 and M4
    // together, M3 decides the direction.
    if (!marks.first_cut && !marks.spindle && (holds(line.m_codes, 30) || holds(line.m_codes, 40))) {
        Spindle spindle;
        spindle.driven = true;
        spindle.line = number;
        spindle.speed = marks.spindle_speed;
        spindle.direction = holds(line.m_codes, 30) ? "cw" : "ccw";
        marks.spindle = std::move(spindle);
    }

    // A later program end replaces an earlier one, so the last is reported.
    if (gc::has_program_end(gc::BlockCodes{{}, line.m_codes}))
        marks.program_end = ProgramEnd{number, holds(line.m_codes, 300) ? "M30" : "M2"};

    const auto step = track_position(marks.modal, marks.position, line);
    if (!step) return;

    // A move in relative distances before any position is known.
    bool relative = false;
    // Only X and Y are looked at, so a relative move in Z alone is not reported.
    const gc::Word* x = last_word(line.words, 'X');
    if (x && x->number) {
        relative = marks.modal.incremental;
    } else if (const gc::Word* y = last_word(line.words, 'Y'); y && y->number) {
        relative = marks.modal.incremental;
    }
    if (relative && !marks.first_position && !marks.relative_entry)
        marks.relative_entry = Entry{number, std::string(gc::trim_unicode_white_space(line.text))};

    const bool cuts = step->motion == gc::MotionKind::G1 || step->motion == gc::MotionKind::G2 ||
                      step->motion == gc::MotionKind::G3;
    if (cuts && !marks.first_cut) {
        marks.first_cut = number;
        // F was read above, so a feed on the cutting line itself counts as given.
        marks.feed_before_first_cut = marks.feed_given;
    }

    for (std::size_t axis = 0; axis < 3; ++axis)
        if (step->end[axis]) widen(marks, axis, *step->end[axis], *step->end[axis]);
    // An arc can pass beyond both of its ends: a half circle from X0 to X10 along Y0 reaches 5 to
    // one side.
    if (step->motion == gc::MotionKind::G2 || step->motion == gc::MotionKind::G3) {
        if (const auto extent = arc_extent(marks.modal.plane, *step))
            for (std::size_t k = 0; k < 2; ++k) widen(marks, extent->axes[k], extent->min[k], extent->max[k]);
    }

    // X and Y may become known on different lines: X10 followed by Y5 gives (10, 5) at the second.
    // The units are saved here because a later line may switch them.
    if (!marks.first_position && step->end[0] && step->end[1]) {
        marks.first_position = FirstPosition{*step->end[0], *step->end[1], number};
        marks.inches_at_first_position = marks.modal.inches;
    }
}

// Coordinates stay in millimetres even when units says "in". If no first position was found, the
// units in force at the end of the program are reported.
Analysis analysis_from_marks(const ProgramMarks& marks) {
    Analysis analysis;
    analysis.version = 1;
    const bool inches =
        marks.inches_at_first_position ? *marks.inches_at_first_position : marks.modal.inches;
    analysis.units = inches ? "in" : "mm";
    // Z alone gives no bounds. When X or Y is known, any axis without a range is written as 0: X
    // from 5 to 20 alone gives (5, 0, 0) to (20, 0, 0).
    if (marks.least[0] || marks.least[1]) {
        Bounds bounds;
        bounds.min = Xyz{marks.least[0].value_or(0.0), marks.least[1].value_or(0.0), marks.least[2].value_or(0.0)};
        bounds.max = Xyz{marks.greatest[0].value_or(0.0), marks.greatest[1].value_or(0.0),
                         marks.greatest[2].value_or(0.0)};
        analysis.bounds = bounds;
    }
    analysis.first_position = marks.first_position;
    analysis.first_cut = marks.first_cut;
    analysis.tools = marks.tools;
    analysis.tool_changes = marks.tool_change_count;
    if (marks.spindle) analysis.spindle = *marks.spindle;
    analysis.feed_before_first_cut = marks.first_cut ? marks.feed_before_first_cut : false;
    analysis.origin_moves = marks.origin_moves;
    analysis.home_returns = marks.home_returns;
    analysis.work_offset_changes = marks.work_offset_changes;
    analysis.expressions = marks.expressions;
    analysis.machine_coordinates = marks.machine_coordinates;
    analysis.relative_before_first_position = marks.relative_entry;
    analysis.program_end = marks.program_end;
    analysis.truncated = marks.truncated;
    if (marks.refused_line_count > 0) analysis.refused_lines = RefusedLines{marks.refused_line_count, marks.refused_lines};
    return analysis;
}

}  // namespace tessaline::job
