/*
 * Estimates which sent line the machine is executing by following the program's geometry.
 * path_begin starts a path; path_line_sent then works out for each line where it starts and ends
 * and stores it as a step. Answers and status reports move the executing position forward:
 * path_acknowledged uses lines that wait, path_on_status uses the reported position. Coordinates
 * are in millimetres, and an axis is unset whenever its place cannot be told. Positions must be
 * passed in ascending order, since the loops over the steps stop at the first one that is too
 * high.
 */
#include "cnc/controller/machine_path.hpp"

#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cnc::controller {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr double kTwoPi = 2 * std::numbers::pi;

// A point needs all of X, Y and Z; one unknown axis makes the whole point unknown.
std::optional<gcode::Vec3> known(const AxisValues& values) {
    if (!values[0] || !values[1] || !values[2]) return std::nullopt;
    return gcode::Vec3{*values[0], *values[1], *values[2]};
}

// A repeated letter takes its last value, and a word without a number is ignored.
std::optional<double> last_word(std::span<const gcode::Word> words, char letter) {
    std::optional<double> value;
    for (const auto& word : words) {
        if (word.letter == letter && word.number) value = *word.number;
    }
    return value;
}

double distance_to_segment(const gcode::Vec3& a, const gcode::Vec3& b, const gcode::Vec3& p) {
    gcode::Vec3 d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double length2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double t = 0;
    // t is where the nearest point lies along the segment. Clamping keeps it between the ends: for
    // a segment from X0 to X10 and a point at X12, t is 1.2, becomes 1, and the distance is 2. A
    // segment of no length keeps t at 0 and measures to a.
    if (length2 > 0) t = std::clamp(((p[0] - a[0]) * d[0] + (p[1] - a[1]) * d[1] + (p[2] - a[2]) * d[2]) / length2, 0.0, 1.0);
    const double x = a[0] + d[0] * t - p[0];
    const double y = a[1] + d[1] * t - p[1];
    const double z = a[2] + d[2] * t - p[2];
    return std::sqrt(x * x + y * y + z * z);
}

double distance(const gcode::Vec3& a, const gcode::Vec3& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

bool arc_holds(const gcode::ArcGeometry& arc, const gcode::Vec3& p, double tolerance) {
    // The ends are tested first, so they hold even when the sweep is zero or rounding puts them
    // just outside it.
    if (distance(arc.start, p) <= tolerance || distance(arc.end, p) <= tolerance) return true;
    const auto axes = gcode::plane_axes(arc.plane);
    const double u = p[axes.first] - arc.centre[0];
    const double v = p[axes.second] - arc.centre[1];
    if (std::abs(std::hypot(u, v) - arc.radius) > tolerance) return false;
    const double sweep = std::abs(arc.sweep);
    if (!(sweep > 0)) return false;
    const double start = std::atan2(arc.start[axes.second] - arc.centre[1], arc.start[axes.first] - arc.centre[0]);
    // The angle from the start to the point, measured in the direction of travel and brought into
    // the range from 0 to a full turn.
    double turned = arc.sweep > 0 ? std::atan2(v, u) - start : start - std::atan2(v, u);
    turned = std::fmod(turned, kTwoPi);
    if (turned < 0) turned += kTwoPi;
    // Past the sweep's end by less than the tolerance along the circle.
    const double slack = arc.radius > 0 ? tolerance / arc.radius : 0;
    if (turned > sweep + slack) {
        // A point slightly before the start reads as almost a full turn. With tolerance 0.1 and
        // radius 10 the slack is 0.01 rad, so a point 0.005 rad before the start counts as the
        // start itself.
        if (kTwoPi - turned > slack) return false;
        turned = 0;
    }
    const double fraction = std::min(1.0, turned / sweep);
    // On a helix the height must fit as well: halfway through the sweep, an arc that rises by 4
    // must be 2 above its start. This tells apart turns that lie over each other.
    const double linear = arc.start[axes.linear] + (arc.end[axes.linear] - arc.start[axes.linear]) * fraction;
    return std::abs(p[axes.linear] - linear) <= tolerance;
}

void forget_all(AxisValues& at) { at = {}; }

}  // namespace

void path_begin(MachinePath& path, const AxisValues& position, const gcode::ModalState& modal,
                std::uint64_t first_position) {
    path.active = true;
    path.modal = modal;
    path.at = position;
    path.steps.clear();
    // Later updates only raise this value, so a new path has to set its own starting point here.
    path.executing = first_position;
}

// The modal state and position may stay as they are, because path_begin overwrites both.
void path_end(MachinePath& path) {
    path.active = false;
    path.steps.clear();
    path.executing = 0;
}

void path_line_sent(MachinePath& path, std::uint64_t position, std::string_view text) {
    if (!path.active) return;
    PathStep step;
    step.position = position;
    const std::string line = gcode::strip_comments(text);
    if (!line.empty() && line.front() == '$') {
        // "$H" and "$J=" move the machine where the path does not follow.
        if (line.size() > 1 && (line[1] == 'H' || line[1] == 'h' || line[1] == 'J' || line[1] == 'j')) {
            step.motion = true;
            forget_all(path.at);
        }
    } else if (!line.empty()) {
        const auto words = gcode::parse_words(line);
        const auto codes = gcode::split_codes(words);
        // Taken before the line's own words are applied, so that a change of coordinate system can
        // be seen below.
        const auto wcs_before = path.modal.wcs;
        // Applied before the axis values are used, since a unit or distance mode on this line also
        // governs its own numbers.
        gcode::apply_modal_words(path.modal, words);
        const gcode::ModalState& modal = path.modal;
        const auto command = gcode::classify_coordinate_command(codes.g);
        AxisValues given{last_word(words, 'X'), last_word(words, 'Y'), last_word(words, 'Z')};
        const bool has_axis = given[0] || given[1] || given[2];
        if (modal.inches) {
            for (auto& value : given) {
                if (value) *value *= kMillimetresPerInch;
            }
        }
        const bool dwell = gcode::has_g_code(codes.g, 40);
        step.waits = dwell || gcode::has_m_code(codes.m, 0) || gcode::has_m_code(codes.m, 10) ||
                     gcode::has_m_code(codes.m, 20) || gcode::has_m_code(codes.m, 300);
        // The machine has not moved, but its coordinates in the new system are not known here.
        if (wcs_before != modal.wcs) forget_all(path.at);
        if (gcode::has_g_code(codes.g, 431) || gcode::has_g_code(codes.g, 490)) path.at[2].reset();
        if (command == gcode::CoordinateCommand::OffsetSetting) {
            forget_all(path.at);
        } else if (command == gcode::CoordinateCommand::HomeReturn) {
            step.motion = true;
            forget_all(path.at);
        } else if (command == gcode::CoordinateCommand::MachineMove) {
            if (has_axis) {
                step.motion = true;
                // Only the axes named in the move lose their known place; the others stay where
                // they were.
                for (std::size_t i = 0; i < 3; ++i) {
                    if (given[i]) path.at[i].reset();
                }
            }
        } else if (has_axis && modal.motion != gcode::MotionKind::Cancel) {
            step.motion = true;
            const AxisValues from = path.at;
            AxisValues to = from;
            for (std::size_t i = 0; i < 3; ++i) {
                if (!given[i]) continue;
                if (modal.incremental) {
                    // Y 5 with an incremental Y2 gives 7. An unknown start stays unknown until an
                    // absolute word sets the axis again.
                    to[i] = from[i] ? std::optional<double>(*from[i] + *given[i]) : std::nullopt;
                } else {
                    to[i] = given[i];
                }
            }
            if (modal.motion == gcode::MotionKind::Probe) {
                // A probe stops where it touches.
                for (std::size_t i = 0; i < 3; ++i) {
                    if (given[i]) to[i].reset();
                }
            }
            // A move with an unknown start or end still counts as motion for path_bound, but
            // path_step_holds will not match it.
            step.from = known(from);
            step.to = known(to);
            if (step.from && step.to &&
                (modal.motion == gcode::MotionKind::G2 || modal.motion == gcode::MotionKind::G3)) {
                gcode::ArcWords arc_words;
                const double scale = modal.inches ? kMillimetresPerInch : 1.0;
                auto scaled = [&](char letter) -> std::optional<double> {
                    auto value = last_word(words, letter);
                    if (value) *value *= scale;
                    return value;
                };
                arc_words.i = scaled('I');
                arc_words.j = scaled('J');
                arc_words.k = scaled('K');
                arc_words.r = scaled('R');
                arc_words.clockwise = modal.motion == gcode::MotionKind::G2;
                arc_words.has_axis = {given[0].has_value(), given[1].has_value(), given[2].has_value()};
                auto arc = gcode::arc_geometry(modal.plane, false, *step.from, *step.to, arc_words);
                if (arc) {
                    step.arc = *arc;
                } else {
                    // Without geometry the step would be tested as a straight line from start to
                    // end, so its start is removed to keep it from matching. The tracked position
                    // still moves on to the end.
                    step.from.reset();
                }
            }
            path.at = to;
        }
    }
    // While a path is active each line gets a step, even a blank one. The oldest step is dropped
    // at the limit, which bounds the memory used.
    if (path.steps.size() >= MachinePath::kStepsLimit) path.steps.pop_front();
    path.steps.push_back(std::move(step));
}

void path_acknowledged(MachinePath& path, std::uint64_t received) {
    if (!path.active) return;
    for (const PathStep& step : path.steps) {
        if (step.position > received) break;
        // An answered line that waits shows that the machine has got at least that far.
        if (step.waits && step.position > path.executing) path.executing = step.position;
    }
}

// The earliest line that can still be executing, given that at most look_back answered motions are
// unfinished. With answered motions at 3, 5 and 8 and a look_back of 2, the bound is 5. With fewer
// motions, or a look_back of 0, it is path.executing.
std::uint64_t path_bound(const MachinePath& path, std::uint64_t received, std::uint64_t look_back) {
    std::uint64_t seen = 0;
    std::uint64_t bound = path.executing;
    for (auto it = path.steps.rbegin(); it != path.steps.rend(); ++it) {
        if (it->position > received || !it->motion) continue;
        if (++seen == look_back) return std::max(bound, it->position);
    }
    return bound;
}

bool path_step_holds(const PathStep& step, const gcode::Vec3& point, double tolerance) {
    if (!step.motion || !step.from || !step.to) return false;
    if (step.arc) return arc_holds(*step.arc, point, tolerance);
    return distance_to_segment(*step.from, *step.to, point) <= tolerance;
}

void path_on_status(MachinePath& path, const PathReport& report) {
    if (!path.active) return;
    std::uint64_t executing = path_bound(path, report.received, report.look_back);
    if (report.state == "Idle") {
        // Nothing planned is left: every answered line has run.
        executing = std::max(executing, report.received + 1);
    } else if (report.position) {
        // The earliest stretch that holds the position, from the line known
        // to be executing on: where the path crosses itself, or at the joint
        // of two lines, the earlier one is never past the machine.
        for (const PathStep& step : path.steps) {
            // Steps before the bound are already done, so a match there would only be an earlier
            // pass over the same place.
            if (step.position < executing) continue;
            if (step.position > report.sent) break;
            if (path_step_holds(step, *report.position, MachinePath::kTolerance)) {
                executing = step.position;
                break;
            }
        }
    }
    // The executing line can be at most the one after the last line sent.
    if (report.sent > 0) executing = std::min(executing, report.sent + 1);
    // The estimate never goes back within a path, and steps behind it are no longer needed. If no
    // step held the position, it rests on the bound alone.
    path.executing = std::max(path.executing, executing);
    while (!path.steps.empty() && path.steps.front().position < path.executing) path.steps.pop_front();
}

}  // namespace cnc::controller
