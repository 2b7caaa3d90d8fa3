/*
 * Turns a G-code program about a pivot in XY, one line at a time. Each line updates the modal
 * state first, then is either passed through, rewritten with turned words, or, for an arc outside
 * the XY plane, cut into straight segments. The source position and the turned position are
 * tracked side by side in millimetres, because a line that names one axis may need both after
 * turning. Lines must therefore arrive in program order through one object, and the counts
 * gathered on the way become warnings in finish.
 */
#include "tessaline/job/rotate.hpp"

#include <cmath>
#include <numbers>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include "transform_words.hpp"

namespace tessaline::job {

namespace {

using cnc::gcode::CoordinateCommand;
using cnc::gcode::MotionKind;
using cnc::gcode::Plane;

bool is_arc(MotionKind motion) { return motion == MotionKind::G2 || motion == MotionKind::G3; }

}  // namespace

// Sine and cosine are worked out once for all lines. A positive angle turns X towards Y: at 90
// degrees about the origin, (10, 0) becomes (0, 10).
RotateTransform::RotateTransform(double degrees, Xy pivot) : pivot_(pivot) {
    const double theta = degrees * std::numbers::pi / 180.0;
    cos_ = std::cos(theta);
    sin_ = std::sin(theta);
}

std::array<double, 2> RotateTransform::turn_point(double x, double y) const {
    const double dx = x - pivot_.x;
    const double dy = y - pivot_.y;
    return {pivot_.x + dx * cos_ - dy * sin_, pivot_.y + dx * sin_ + dy * cos_};
}

// Leaves the pivot out, since a distance or a centre offset turns the same way wherever it starts.
std::array<double, 2> RotateTransform::turn_vector(double x, double y) const {
    return {x * cos_ - y * sin_, x * sin_ + y * cos_};
}

void RotateTransform::apply(const ChainLine& line, std::vector<ChainLine>& out) {
    const ProgramLine parsed = parse_program_line(line.text);
    if (parsed.words.empty()) {
        out.push_back(line);
        return;
    }
    // The modal state must be current before the line is judged: a G91 or G20 on this line already
    // applies to its own coordinates.
    cnc::gcode::apply_modal_words(modal_, parsed.words);
    const auto xyz = last_xyz_numbers(parsed);
    const bool has_axes = xyz[0] || xyz[1] || xyz[2];
    const CoordinateCommand kind = cnc::gcode::classify_coordinate_command(parsed.g_codes);

    const std::optional<MotionWord> prefix = take_motion_prefix(parsed, has_axes, kind, pending_motion_);

    // Counts only lines of piece 1 that are not links, so the same source line in other pieces
    // does not raise the count.
    if (kind == CoordinateCommand::MachineMove && line.origin.kind != LineKind::Link && line.origin.piece == 1) {
        ++machine_lines_;
        if (!first_machine_line_) {
            first_machine_line_ = NumberedText{line.origin.source_line,
                                               std::string(cnc::gcode::trim_unicode_white_space(parsed.text))};
        }
    }
    // These lines keep their coordinates and leave source_ and turned_ alone; only a pending
    // motion word may be put in front.
    const bool passed = !has_axes || kind != CoordinateCommand::None || modal_.motion == MotionKind::Cancel;
    if (passed) {
        out.push_back(prefix_motion(prefix, line));
        return;
    }
    // An XY arc stays an arc when turned about Z, but one in another plane leaves that plane. If
    // cut_arc returns false it has changed nothing, and the line is turned word by word instead.
    if (is_arc(modal_.motion) && modal_.plane != Plane::XY && cut_arc(line, parsed, xyz, out)) return;
    turn_line(line, parsed, xyz, prefix, out);
}

// Rewrites the words of one move and advances both tracked positions. Word values are in program
// units, while the tracked positions are in millimetres, hence the scale factor in both
// directions.
void RotateTransform::turn_line(const ChainLine& line, const ProgramLine& parsed,
                                const std::array<std::optional<double>, 3>& xyz,
                                const std::optional<MotionWord>& prefix, std::vector<ChainLine>& out) {
    const bool inches = modal_.inches;
    const unsigned d = inches ? 4 : 3;
    const double scale = inches ? 25.4 : 1.0;
    const auto& [x_word, y_word, z_word] = xyz;
    LineWords words = words_of_line(parsed);
    // Kept from before the move because the radius check below needs the chord's start.
    const std::array<double, 2> turned_before = turned_;

    if (x_word || y_word) {
        if (modal_.incremental) {
            const double dx = x_word.value_or(0.0);
            const double dy = y_word.value_or(0.0);
            const auto [tx, ty] = turn_vector(dx, dy);
            // A given word is replaced only if its value changes, and a missing one is added only
            // if the turn gives that axis a distance. At 90 degrees, G91 X10 gains Y10 and its X
            // becomes zero.
            if (x_word ? tx != *x_word : tx != 0.0) set_word(words, 'X', tx, d);
            if (y_word ? ty != *y_word : ty != 0.0) set_word(words, 'Y', ty, d);
            source_[0] += dx * scale;
            source_[1] += dy * scale;
            const auto [mx, my] = turn_vector(dx * scale, dy * scale);
            turned_[0] += mx;
            turned_[1] += my;
        } else {
            // An axis that is not named holds its source position, which the turn needs as much as
            // the named one.
            const double x = x_word ? *x_word * scale : source_[0];
            const double y = y_word ? *y_word * scale : source_[1];
            const auto [tx, ty] = turn_point(x, y);
            const double wx = tx / scale;
            const double wy = ty / scale;
            // A missing word is added once its turned coordinate moves by more than 1e-9 mm, so
            // rounding noise adds none. At 90 degrees about the origin with the source at (10, 0),
            // turned to (0, 10), the line Y5 goes to (-5, 10): Y becomes 10 and X-5 is added.
            if (x_word ? wx != *x_word : std::abs(tx - turned_[0]) > 1e-9) set_word(words, 'X', wx, d);
            if (y_word ? wy != *y_word : std::abs(ty - turned_[1]) > 1e-9) set_word(words, 'Y', wy, d);
            source_[0] = x;
            source_[1] = y;
            turned_ = {tx, ty};
        }
    }
    // Z is not turned; it is tracked because cut_arc needs the full start point.
    if (z_word) {
        if (modal_.incremental) {
            source_[2] += *z_word * scale;
        } else {
            source_[2] = *z_word * scale;
        }
    }

    if (is_arc(modal_.motion)) {
        if (const auto r = last_number_of(parsed, 'R')) {
            std::array<double, 2> chord_start{0.0, 0.0};
            std::array<double, 2> chord_end{};
            if (modal_.incremental) {
                // The chord is measured between rounded ends, as the rounding of the written
                // coordinates can lengthen it.
                chord_end = {round_to_decimals(d, (turned_[0] - turned_before[0]) / scale),
                             round_to_decimals(d, (turned_[1] - turned_before[1]) / scale)};
            } else {
                chord_start = round_point_to_decimals(d, inches, turned_before[0], turned_before[1]);
                chord_end = round_point_to_decimals(d, inches, turned_[0], turned_[1]);
            }
            const double half = 0.5 * std::hypot(chord_end[0] - chord_start[0], chord_end[1] - chord_start[1]);
            // A radius shorter than half the chord cannot reach both ends, so it is raised to the
            // next written decimal. With R5 and a half chord of 5.0003 mm, the result is 5.001.
            // The sign is kept, since a negative R selects the longer arc.
            if (half > std::abs(*r)) {
                const double s = d == 3 ? 1000.0 : 10000.0;
                const double radius = std::ceil(half * s) / s;
                set_word(words, 'R', *r < 0 ? -radius : radius, d);
            }
        }
        const auto i_word = last_number_of(parsed, 'I');
        const auto j_word = last_number_of(parsed, 'J');
        if (i_word || j_word) {
            const double i = i_word.value_or(0.0);
            const double j = j_word.value_or(0.0);
            const auto [ti, tj] = turn_vector(i, j);
            if (i_word ? ti != i : ti != 0.0) set_word(words, 'I', ti, d);
            if (j_word ? tj != j : tj != 0.0) set_word(words, 'J', tj, d);
        }
    }

    // An unchanged line keeps its own text instead of being rendered again from its words.
    if (words.changed) {
        if (prefix) set_motion_word(words, cnc::gcode::motion_code_text(prefix->motion, prefix->code));
        out.push_back(ChainLine{render_words(words), line.origin});
    } else {
        out.push_back(prefix_motion(prefix, line));
    }
}

// Replaces an arc by G1 segments whose points are turned one by one. Returns false, before any
// output or state change, when the words give no valid geometry.
bool RotateTransform::cut_arc(const ChainLine& line, const ProgramLine& parsed,
                              const std::array<std::optional<double>, 3>& xyz, std::vector<ChainLine>& out) {
    const bool inches = modal_.inches;
    const bool relative = modal_.incremental;
    const unsigned d = inches ? 4 : 3;
    const double scale = inches ? 25.4 : 1.0;

    // In relative distances the arc is laid out from zero, so its points are offsets from the
    // start and are turned without the pivot.
    const cnc::gcode::Vec3 start =
        relative ? cnc::gcode::Vec3{0.0, 0.0, 0.0}
                 : cnc::gcode::Vec3{source_[0] / scale, source_[1] / scale, source_[2] / scale};
    cnc::gcode::Vec3 end{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        end[axis] = relative ? xyz[axis].value_or(0.0) : xyz[axis].value_or(start[axis]);
    }
    cnc::gcode::ArcWords arc_words;
    arc_words.i = last_number_of(parsed, 'I');
    arc_words.j = last_number_of(parsed, 'J');
    arc_words.k = last_number_of(parsed, 'K');
    arc_words.r = last_number_of(parsed, 'R');
    arc_words.clockwise = modal_.motion == MotionKind::G2;
    arc_words.has_axis = {xyz[0].has_value(), xyz[1].has_value(), xyz[2].has_value()};
    const auto geometry = cnc::gcode::arc_geometry(modal_.plane, inches, start, end, arc_words);
    if (!geometry) return false;

    // The tolerance is 0.002 mm, converted to program units because the geometry is in those
    // units.
    const std::uint32_t n = cnc::gcode::arc_segment_count(*geometry, 0.002 / scale, std::nullopt);
    std::vector<Point3> points;
    points.reserve(n);
    for (std::uint32_t k = 1; k <= n; ++k) {
        const cnc::gcode::Vec3 p = cnc::gcode::arc_point_at(*geometry, k, n);
        if (relative) {
            const auto [x, y] = turn_vector(p[0], p[1]);
            points.push_back({x, y, p[2]});
        } else {
            const auto [x, y] = turn_point(p[0] * scale, p[1] * scale);
            points.push_back({x / scale, y / scale, p[2]});
        }
    }

    SegmentRequest request;
    const auto feed = last_number_of(parsed, 'F');
    // Inverse time is requested only if this line has its own F, as that feed belongs to a single
    // move.
    request.inverse_time = modal_.inverse_time && feed.has_value();
    request.feed = feed.value_or(0.0);
    request.line = &parsed;
    request.next_motion = "G1";
    request.remove_letters = "IJKRP";
    request.decimals = d;
    request.set_motion = "G1";
    // The start pairs turned X and Y with the source Z, which the turn leaves alone. It must be
    // read before the positions are advanced below.
    request.start = relative ? Point3{0.0, 0.0, 0.0}
                             : Point3{turned_[0] / scale, turned_[1] / scale, source_[2] / scale};
    request.relative = relative;
    request.known = {true, true, true};
    for (std::string& text : write_segments(request, points)) out.push_back(ChainLine{std::move(text), line.origin});

    ++arcs_split_;
    if (!first_arc_line_) first_arc_line_ = warning_line_of(line.origin);
    planes_.insert(plane_word(modal_.plane));
    // The segments leave G1 active where the source program still has G2 or G3. The motion is kept
    // so that take_motion_prefix can restore it on a later line that relies on it.
    pending_motion_ = motion_of(modal_);

    const double ex = end[0] * scale, ey = end[1] * scale, ez = end[2] * scale;
    if (relative) {
        source_[0] += ex;
        source_[1] += ey;
        source_[2] += ez;
        const auto [tx, ty] = turn_vector(ex, ey);
        turned_[0] += tx;
        turned_[1] += ty;
    } else {
        // Tracks the exact end rather than the rounded text, so rounding does not build up from
        // arc to arc.
        source_ = {ex, ey, ez};
        turned_ = turn_point(ex, ey);
    }
    return true;
}

std::vector<Warning> RotateTransform::finish() {
    std::vector<Warning> warnings;
    if (arcs_split_ > 0) {
        json::Array planes;
        std::string names;
        for (const std::string& plane : planes_) {
            if (!names.empty()) names += " and ";
            names += plane;
            planes.emplace_back(plane);
        }
        const std::uint64_t line = first_arc_line_.value_or(0);
        Warning warning;
        warning.kind = "arcsSplit";
        warning.operation = "rotate";
        warning.extra.emplace("count", json::Value(arcs_split_));
        warning.extra.emplace("planes", json::Value(std::move(planes)));
        warning.extra.emplace("line", json::Value(line));
        warning.message = std::to_string(arcs_split_) + " arcs in the " + names +
                          " plane no longer lie in their plane once turned: they are cut into straight segments, "
                          "from line " +
                          std::to_string(line) + ".";
        warnings.push_back(std::move(warning));
    }
    if (machine_lines_ > 0) {
        warnings.push_back(machine_coordinates_warning("rotate", machine_lines_, first_machine_line_, "turned"));
    }
    return warnings;
}

}  // namespace tessaline::job
