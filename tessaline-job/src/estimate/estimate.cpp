/*
 * Estimates how long a program runs by following it line by line as a GRBL controller would. Each
 * line is parsed, checked against the modal state, and turned into straight moves for the planner,
 * which keeps the machine position and the time. The collector carries modal state, feed rate,
 * work offsets and planner from line to line, so lines must arrive in program order. A refused
 * line returns its error number before the modal state, feed rate or offsets change.
 */
#include "tessaline/job/estimate.hpp"

#include <algorithm>
#include <cmath>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/block_check.hpp"

namespace tessaline::job {

namespace gc = cnc::gcode;

namespace {

constexpr double kMillimetresPerInch = 25.4;
// Codes are G or M numbers times ten, so that G92.1 can be held as the integer 921.
constexpr gc::Code kG54 = 540;

bool holds(const std::vector<std::int64_t>& codes, std::int64_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool holds_any(const std::vector<std::int64_t>& codes, std::initializer_list<std::int64_t> wanted) {
    for (const std::int64_t code : wanted)
        if (holds(codes, code)) return true;
    return false;
}

using Given = std::array<std::optional<double>, 3>;

bool any_given(const Given& values) { return values[0] || values[1] || values[2]; }

// Where the given axes go: in incremental mode from the machine position, in
// absolute mode from the current system's origin (G92 and tool length
// included); axes not given stay.
Point3 move_target(const EstimateCollector& c, const gc::ModalState& modal, const Given& values) {
    const Point3& machine = c.planner.position();
    const gc::Vec3 offset = gc::work_offset(c.offsets, modal.wcs);
    Point3 target = machine;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!values[axis]) continue;
        // With the machine at 10, X5 leads to 15 in incremental mode; in absolute mode with an
        // offset of 100 it leads to 105.
        target[axis] = modal.incremental ? machine[axis] + *values[axis] : *values[axis] + offset[axis];
    }
    return target;
}

// Replaces the arc by chords that stay within the arc tolerance and plans each one as a feed move.
void plan_arc_move(EstimateCollector& c, const gc::ArcGeometry& arc) {
    const double r = arc.radius;
    const double s = arc.sweep;
    // The lower limit keeps a zero tolerance from making the chord zero.
    const double t = std::max(c.planner.settings().arc_tolerance, 0.000001);
    // The square of half the chord whose middle lies t away from the arc. Dividing half the arc
    // length by its root gives the number of chords: radius 10, half a turn and t = 0.002 give
    // 15.708 / 0.19999, so 78. When t is at least the diameter, this is not positive and one chord
    // is used.
    const double chord = (2.0 * r - t) * t;
    double count = chord > 0.0 ? std::floor(std::fabs(s * 0.5 * r) / std::sqrt(chord)) : 0.0;
    // Written as a negation so that a NaN also becomes 1; the upper limit then keeps the
    // conversion to an integer in range.
    if (!(count >= 1.0)) count = 1.0;
    if (count > 1'000'000.0) count = 1'000'000.0;
    const auto n = static_cast<std::uint64_t>(count);

    const gc::PlaneAxes axes = gc::plane_axes(arc.plane);
    const double travel = arc.end[axes.linear] - arc.start[axes.linear];
    // Length along the helix: the turn in the plane combined with the travel on the linear axis.
    const double length = std::sqrt(travel * travel + (r * s) * (r * s));
    const bool inverse = c.modal.inverse_time;
    for (std::uint64_t i = 1; i <= n; ++i) {
        const gc::Vec3 point = gc::arc_point_at(arc, i, n);
        // In inverse time the F word covers the whole arc, so every chord is given the full
        // length, not its own.
        c.planner.plan_line_move(Point3{point[0], point[1], point[2]}, MoveKind::Feed, c.feed_rate, inverse,
                                 inverse ? std::optional<double>(length) : std::nullopt);
    }
}

// GRBL's answer to an arc it cannot draw: 32 without an axis word in the
// plane, 35 without an offset in it, 34 for a radius that cannot join the
// two ends, and 33 (invalid target) for the rest.
int arc_error_number(gc::ArcError error, const gc::ArcWords& words, const Point3& from, const Point3& to) {
    switch (error) {
        case gc::ArcError::NoAxes: return 32;
        case gc::ArcError::NoOffsets: return 35;
        case gc::ArcError::Invalid: break;
    }
    // A radius arc whose ends coincide gets 33, not 34.
    return words.r && from != to ? 34 : 33;
}

}  // namespace

EstimateCollector new_estimate_collector(const EstimateSettings& settings) { return EstimateCollector(settings); }

std::optional<int> estimate_parsed_line(EstimateCollector& c, const ProgramLine& line) {
    c.planner.begin_line(sent_text(line).size());
    // Every way out passes through this, so each begin_line is matched by one drain_line_times.
    auto done = [&] { c.planner.drain_line_times(); };
    auto refused = [&](int error) -> std::optional<int> {
        done();
        return error;
    };

    // Empty lines and `$` commands move nothing and leave the modal state alone, but their size
    // has already been passed to the planner.
    if (line.words.empty() || line.code.starts_with('$')) {
        done();
        return std::nullopt;
    }
    if (const auto checked = gc::scan_block(line.code, line.words, c.modal, c.feed_rate); !checked)
        return refused(checked.error());

    // Works on a copy, because an arc can still be refused below and c.modal must then stay as it
    // was.
    gc::ModalState next = c.modal;
    gc::apply_modal_words(next, line.words);
    // The units come from the state after this line, so "G20 G1 X1" already means 25.4 mm.
    const double scale = next.inches ? kMillimetresPerInch : 1.0;
    Given values;
    const auto last = gc::last_xyz_words(line.words);
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (last[axis]) values[axis] = *last[axis] * scale;
    const gc::CoordinateCommand command = gc::classify_coordinate_command(line.g_codes);
    const bool ordinary = command == gc::CoordinateCommand::None;
    const bool arc_move =
        ordinary && (next.motion == gc::MotionKind::G2 || next.motion == gc::MotionKind::G3) && any_given(values);
    const bool probe_move = ordinary && next.motion == gc::MotionKind::Probe && any_given(values);

    std::optional<gc::ArcGeometry> arc;
    if (arc_move) {
        // Uses `next`, so a coordinate system or distance mode selected on this line already
        // applies to its own arc.
        const Point3 target = move_target(c, next, values);
        auto word = [&](char letter) -> std::optional<double> {
            const auto value = gc::last_word_value(line.words, letter);
            if (value) return *value * scale;
            return std::nullopt;
        };
        gc::ArcWords words;
        words.i = word('I');
        words.j = word('J');
        words.k = word('K');
        words.r = word('R');
        words.clockwise = next.motion == gc::MotionKind::G2;
        words.has_axis = {values[0].has_value(), values[1].has_value(), values[2].has_value()};
        const Point3& from = c.planner.position();
        auto geometry = gc::arc_geometry(next.plane, false, gc::Vec3{from[0], from[1], from[2]},
                                         gc::Vec3{target[0], target[1], target[2]}, words);
        // The last point at which a line can be refused; the collector's state changes only after
        // it.
        if (!geometry) return refused(arc_error_number(geometry.error(), words, from, target));
        arc = *geometry;
    }

    // The controller empties its planner before these take effect.
    const bool synchronises =
        holds(line.m_codes, 60) || (!c.planner.settings().laser_mode && holds_any(line.m_codes, {30, 40, 50, 70, 80, 90})) ||
        holds_any(line.g_codes, {100, 920, 921, 281, 301, 431, 490}) ||
        next.wcs.value_or(kG54) != c.modal.wcs.value_or(kG54) || probe_move;
    // The codes tested are M6, G10, G92, G92.1, G28.1, G30.1, G43.1 and G49, and outside laser
    // mode also the spindle and coolant words M3 to M5 and M7 to M9. An unset coordinate system
    // counts as G54, so a first G54 does not flush.
    if (synchronises) c.planner.flush_planner();

    // The dwell G4: queued motion is finished first, then P is added as seconds, without the inch
    // scale.
    if (holds(line.g_codes, 40)) {
        c.planner.flush_planner();
        const auto seconds = gc::last_word_value(line.words, 'P');
        if (seconds && *seconds > 0.0) c.planner.add_other_seconds(*seconds);
    }

    // Needs the modal state both before and after the line, so it must run before c.modal is
    // replaced.
    c.feed_rate = gc::feed_rate_of_block(line.words, c.modal, next, c.feed_rate);
    c.modal = next;
    {
        const Point3& machine = c.planner.position();
        // Runs before the line's own move is planned, so offsets are worked out from the position
        // where the line starts.
        gc::apply_work_offsets(c.offsets, line.words, line.g_codes, c.modal, gc::Vec3{machine[0], machine[1], machine[2]});
    }

    const bool inverse = c.modal.inverse_time;
    switch (command) {
        case gc::CoordinateCommand::MachineMove:
            if (any_given(values)) {
                Point3 target = c.planner.position();
                // Machine coordinates: the values are taken as they are, without work offset or
                // incremental mode.
                for (std::size_t axis = 0; axis < 3; ++axis)
                    if (values[axis]) target[axis] = *values[axis];
                c.planner.plan_line_move(target, c.modal.motion == gc::MotionKind::G0 ? MoveKind::Rapid : MoveKind::Feed,
                                         c.feed_rate, inverse);
            }
            break;
        case gc::CoordinateCommand::HomeReturn: {
            const gc::Vec3 stored = holds(line.g_codes, 300) ? c.offsets.g30() : c.offsets.g28();
            if (any_given(values)) {
                // The programmed point is visited first. The position is then read again, so in
                // the second move only the axes named on the line go to their stored values and
                // the others stay. Without axis words, all three go there directly.
                c.planner.plan_line_move(move_target(c, c.modal, values), MoveKind::Rapid, c.feed_rate, inverse);
                Point3 target = c.planner.position();
                for (std::size_t axis = 0; axis < 3; ++axis)
                    if (values[axis]) target[axis] = stored[axis];
                c.planner.plan_line_move(target, MoveKind::Rapid, c.feed_rate, inverse);
            } else {
                c.planner.plan_line_move(Point3{stored[0], stored[1], stored[2]}, MoveKind::Rapid, c.feed_rate,
                                         inverse);
            }
            break;
        }
        case gc::CoordinateCommand::None:
            if (!any_given(values) || c.modal.motion == gc::MotionKind::Cancel) break;
            if (arc) {
                plan_arc_move(c, *arc);
            } else {
                // A probing move is timed as a feed move over its full programmed distance.
                const MoveKind kind = c.modal.motion == gc::MotionKind::G0 ? MoveKind::Rapid : MoveKind::Feed;
                c.planner.plan_line_move(move_target(c, c.modal, values), kind, c.feed_rate, inverse);
            }
            break;
        case gc::CoordinateCommand::OffsetSetting: break;
    }

    // A probe, M0, M1, M2 and M30 wait for motion to end, so this flush has to follow the line's
    // own move.
    if (probe_move || holds_any(line.m_codes, {0, 10, 20, 300})) c.planner.flush_planner();
    done();
    return std::nullopt;
}

std::optional<int> estimate_line(EstimateCollector& collector, std::string_view bytes) {
    return estimate_parsed_line(collector, parse_program_line(bytes));
}

Estimate finish_estimate(EstimateCollector& collector) { return collector.planner.finish(); }

}  // namespace tessaline::job
