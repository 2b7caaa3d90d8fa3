/*
 * Bends a G-code program to a measured surface by adding the interpolated height to Z. Each line
 * updates the modal state, and an absolute move whose X, Y and Z are all known goes to correct,
 * which cuts it into short segments and lifts each point. Other lines pass through uncorrected,
 * and some of them are counted by reason. The source position and the corrected position are
 * tracked per axis in millimetres, and an empty axis means its position is unknown. Lines must
 * come in program order, with finish called after the last one to turn the counters into warnings.
 */
#include "tessaline/job/surface.hpp"

#include <algorithm>
#include <cmath>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/js.hpp"

#include "transform_words.hpp"

namespace tessaline::job {

namespace {

using cnc::gcode::CoordinateCommand;
using cnc::gcode::MotionKind;
using cnc::gcode::Plane;

Warning counted_warning(std::string kind, const LineCounter& counter, std::string message) {
    Warning warning;
    warning.kind = std::move(kind);
    warning.operation = "surfaceMap";
    warning.extra.emplace("count", json::Value(counter.count));
    warning.extra.emplace("line", json::Value(counter.first_line.value_or(0)));
    warning.message = std::move(message);
    return warning;
}

}  // namespace

// Keeps the line of the first call only, so a warning can say where its kind begins.
void LineCounter::count_line(const LineOrigin& origin) {
    ++count;
    if (!first_line) first_line = warning_line_of(origin);
}

SurfaceTransform::SurfaceTransform(SurfaceInterpolation interpolation, double arc_tolerance)
    : interpolation_(std::move(interpolation)), arc_tolerance_(arc_tolerance) {}

// Sorts a line into pass through, forget, track or correct. The order of the tests matters:
// coordinates of machine moves, home returns and offset settings must not be taken for program
// positions.
void SurfaceTransform::apply(const ChainLine& line, std::vector<ChainLine>& out) {
    const ProgramLine parsed = parse_program_line(line.text);
    if (parsed.words.empty()) {
        out.push_back(line);
        return;
    }
    cnc::gcode::apply_modal_words(modal_, parsed.words);
    // G codes are compared in tenths, so 431 is G43.1 and 490 is G49. A changed tool length offset
    // makes the known Z meaningless, so both heights are dropped until a line gives Z again.
    if (cnc::gcode::has_g_code(parsed.g_codes, 431) || cnc::gcode::has_g_code(parsed.g_codes, 490)) {
        source_[2].reset();
        corrected_[2].reset();
        height_state_ = HeightState::AfterToolOffset;
    }
    const auto xyz = last_xyz_numbers(parsed);
    const bool has_axes = xyz[0] || xyz[1] || xyz[2];
    const CoordinateCommand kind = cnc::gcode::classify_coordinate_command(parsed.g_codes);

    const std::optional<MotionWord> prefix = take_motion_prefix(parsed, has_axes, kind, pending_motion_);
    const auto pass = [&] { out.push_back(prefix_motion(prefix, line)); };
    // Drops only the axes this line names; the others have not moved and stay known.
    const auto forget_given = [&] {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (xyz[axis]) {
                source_[axis].reset();
                corrected_[axis].reset();
            }
        }
    };

    switch (kind) {
        case CoordinateCommand::MachineMove:
            // Machine coordinates say nothing about the height in program coordinates, so the
            // reason is noted for the later count.
            if (xyz[2]) height_state_ = HeightState::AfterMachineCoordinates;
            forget_given();
            return pass();
        case CoordinateCommand::HomeReturn:
            source_ = {};
            corrected_ = {};
            return pass();
        case CoordinateCommand::OffsetSetting: return pass();
        case CoordinateCommand::None: break;
    }
    if (!has_axes) return pass();
    // A probing move may stop at contact before its target, so the named axes are unknown
    // afterwards.
    if (modal_.motion == MotionKind::Probe) {
        forget_given();
        return pass();
    }
    if (modal_.motion == MotionKind::Cancel) return pass();

    const double scale = modal_.inches ? 25.4 : 1.0;
    // A relative move passes unchanged and shifts both positions by the same amount, which keeps
    // the height correction already in force. An unknown axis stays unknown, as a distance cannot
    // fix it.
    if (modal_.incremental) {
        relative_lines_.count_line(line.origin);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!xyz[axis]) continue;
            const double v = *xyz[axis] * scale;
            if (source_[axis]) *source_[axis] += v;
            if (corrected_[axis]) *corrected_[axis] += v;
        }
        return pass();
    }

    if (xyz[2]) height_state_ = HeightState::HeightGiven;
    // Taken before source_ moves to the target, since correct needs the start of the move.
    const Position former = source_;
    const bool start_known = former[0] && former[1] && former[2];
    Position target;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // An axis the line does not name keeps its source value, known or not.
        target[axis] = xyz[axis] ? std::optional<double>(*xyz[axis] * scale) : source_[axis];
    }
    source_ = target;
    if (target[0] && target[1] && target[2]) {
        correct(line, parsed, xyz, former, start_known, {*target[0], *target[1], *target[2]}, prefix, out);
        return;
    }
    // Counts a move without a known Z under the reason the height was lost. Links and lines of
    // piece 0 are left out of these counts.
    if (!target[2] && line.origin.kind != LineKind::Link && line.origin.piece != 0) {
        switch (height_state_) {
            case HeightState::NoHeightYet:
                if (target[0] && target[1]) before_first_height_lines_.count_line(line.origin);
                break;
            case HeightState::AfterMachineCoordinates: after_machine_lines_.count_line(line.origin); break;
            case HeightState::AfterToolOffset: after_tool_offset_lines_.count_line(line.origin); break;
            case HeightState::HeightGiven: break;
        }
    }
    // The line goes out as written, so the corrected position takes the same values, but only for
    // the axes it names.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (xyz[axis]) corrected_[axis] = target[axis];
    }
    pass();
}

// Cuts one absolute move into points, adds the surface height to each and writes them as segments.
// The height lookup works in millimetres and the points are in program units, so values are scaled
// at each call. All heights are looked up before anything is written, so a line is corrected as a
// whole or not at all.
void SurfaceTransform::correct(const ChainLine& line, const ProgramLine& parsed,
                               const std::array<std::optional<double>, 3>& xyz, const Position& former,
                               bool start_known, const std::array<double, 3>& target,
                               const std::optional<MotionWord>& prefix, std::vector<ChainLine>& out) {
    const bool inches = modal_.inches;
    const double scale = inches ? 25.4 : 1.0;
    const unsigned d = inches ? 4 : 3;
    // Segments are at most half the smaller grid spacing, so a move is sampled inside each cell it
    // crosses: spacings of 10 and 8 mm allow 4 mm.
    const double max_length = std::min(interpolation_.spacing_x, interpolation_.spacing_y) / 2.0 / scale;
    const bool arc = modal_.motion == MotionKind::G2 || modal_.motion == MotionKind::G3;
    const std::array<bool, 3> given{xyz[0].has_value(), xyz[1].has_value(), xyz[2].has_value()};

    // Used where no correction can be worked out; corrected_ goes along because the tracked
    // position must still follow the move.
    const auto uncorrected = [&] {
        emit_tracked_line(given, target, prefix, line, corrected_, out);
    };

    const Point3 end{target[0] / scale, target[1] / scale, target[2] / scale};
    std::vector<Point3> points;
    if (arc) {
        // An arc cannot be laid out without its start, while a straight move can still have its
        // end corrected.
        if (!start_known) return uncorrected();
        const cnc::gcode::Vec3 start{*former[0] / scale, *former[1] / scale, *former[2] / scale};
        cnc::gcode::ArcWords words;
        words.i = last_number_of(parsed, 'I');
        words.j = last_number_of(parsed, 'J');
        words.k = last_number_of(parsed, 'K');
        words.r = last_number_of(parsed, 'R');
        words.clockwise = modal_.motion == MotionKind::G2;
        words.has_axis = given;
        const auto geometry = cnc::gcode::arc_geometry(modal_.plane, inches, start, end, words);
        if (!geometry) return uncorrected();
        const std::uint32_t n = cnc::gcode::arc_segment_count(*geometry, arc_tolerance_ / scale, max_length);
        points.reserve(n);
        for (std::uint32_t k = 1; k <= n; ++k) points.push_back(cnc::gcode::arc_point_at(*geometry, k, n));
    } else if (start_known) {
        points = cut_straight_move({*former[0] / scale, *former[1] / scale, *former[2] / scale}, end, max_length);
    } else {
        // With an unknown start there is no path to cut, so only the end point is lifted.
        points.push_back(end);
    }

    double outside = 0.0;
    for (Point3& point : points) {
        const auto height = height_at(interpolation_, point[0] * scale, point[1] * scale);
        // One point without a height abandons the whole line; the points already lifted are
        // discarded.
        if (!height) return uncorrected();
        point[2] += height->height / scale;
        outside = std::max(outside, height->distance);
    }
    // Counted after the loop, so a line that ended up uncorrected does not appear here. Links are
    // filed under piece 0.
    if (outside > 0.0) {
        outside_lines_.count_line(line.origin);
        outside_pieces_.insert(line.origin.kind == LineKind::Link ? 0 : line.origin.piece);
        max_outside_ = std::max(max_outside_, outside);
    }

    SegmentRequest request;
    const auto feed = last_number_of(parsed, 'F');
    request.inverse_time = modal_.inverse_time && feed.has_value();
    request.feed = feed.value_or(0.0);
    request.line = &parsed;
    // A rapid stays a rapid when it is cut, while feed moves and arcs become G1.
    request.next_motion = modal_.motion == MotionKind::G0 ? "G0" : "G1";
    if (arc) {
        request.remove_letters = "IJKRP";
        request.set_motion = "G1";
    }
    request.decimals = d;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Segments start from the corrected position, not the source one. An unknown axis gets 0.0
        // as a filler, and known marks it as not to be relied on.
        request.start[axis] = corrected_[axis] ? *corrected_[axis] / scale : 0.0;
        request.known[axis] = corrected_[axis].has_value();
    }
    request.relative = false;
    std::vector<std::string> texts = write_segments(request, points);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Only the first text of a straight move takes the pending motion word; later segments
        // follow in the same motion. Arc segments need none, since they set G1 themselves.
        std::string text = (!arc && i == 0) ? prefix_motion(prefix, texts[i]) : std::move(texts[i]);
        out.push_back(ChainLine{std::move(text), line.origin});
    }
    if (arc) {
        arc_lines_.count_line(line.origin);
        planes_.insert(plane_word(modal_.plane));
        // G1 is now active in the output while the source still has its arc motion, so that motion
        // is kept for take_motion_prefix to restore later.
        pending_motion_ = motion_of(modal_);
    }
    const Point3& last = points.back();
    // Holds the lifted end in millimetres, while source_ holds the end before correction. The next
    // segment list starts from this value.
    corrected_ = {last[0] * scale, last[1] * scale, last[2] * scale};
}

// Turns each counter that is not zero into one warning, in a fixed order.
std::vector<Warning> SurfaceTransform::finish() {
    std::vector<Warning> warnings;
    const auto count_text = [](const LineCounter& counter) { return std::to_string(counter.count); };
    const auto line_text = [](const LineCounter& counter) { return std::to_string(counter.first_line.value_or(0)); };
    if (arc_lines_.count > 0) {
        Warning warning = counted_warning("arcsSplit", arc_lines_,
                                          count_text(arc_lines_) +
                                              " arcs are cut into straight segments to follow the surface, from "
                                              "line " +
                                              line_text(arc_lines_) + ".");
        json::Array planes;
        for (const std::string& plane : planes_) planes.emplace_back(plane);
        warning.extra.emplace("planes", json::Value(std::move(planes)));
        warnings.push_back(std::move(warning));
    }
    if (relative_lines_.count > 0) {
        warnings.push_back(counted_warning("relativeNotCorrected", relative_lines_,
                                           count_text(relative_lines_) +
                                               " lines in relative distances (G91) are not corrected, from line " +
                                               line_text(relative_lines_) + "."));
    }
    if (outside_lines_.count > 0) {
        Warning warning = counted_warning(
            "outsideMap", outside_lines_,
            count_text(outside_lines_) + " lines go outside the map, up to " +
                cnc::gcode::format_compact_number(max_outside_, 1) + " mm, from line " + line_text(outside_lines_) +
                ": they take the height of its edge.");
        json::Array pieces;
        for (const std::uint32_t piece : outside_pieces_) pieces.emplace_back(piece);
        warning.extra.emplace("pieces", json::Value(std::move(pieces)));
        // JSON has no infinity, so a distance that is not finite is written as null.
        warning.extra.emplace("distance", std::isfinite(max_outside_) ? json::Value(max_outside_) : json::Value());
        warnings.push_back(std::move(warning));
    }
    if (after_machine_lines_.count > 0) {
        warnings.push_back(counted_warning(
            "notCorrectedAfterMachineCoordinates", after_machine_lines_,
            count_text(after_machine_lines_) +
                " moves after a line in machine coordinates (G53) are not corrected until the program gives a Z "
                "again, from line " +
                line_text(after_machine_lines_) + "."));
    }
    if (before_first_height_lines_.count > 0) {
        warnings.push_back(counted_warning("notCorrectedBeforeFirstZ", before_first_height_lines_,
                                           count_text(before_first_height_lines_) +
                                               " moves before the program gives a Z are not corrected, from line " +
                                               line_text(before_first_height_lines_) + "."));
    }
    if (after_tool_offset_lines_.count > 0) {
        warnings.push_back(counted_warning(
            "notCorrectedAfterToolOffset", after_tool_offset_lines_,
            count_text(after_tool_offset_lines_) +
                " moves after a tool length offset change (G43.1, G49) are not corrected until the program gives a "
                "Z again, from line " +
                line_text(after_tool_offset_lines_) + "."));
    }
    return warnings;
}

}  // namespace tessaline::job
