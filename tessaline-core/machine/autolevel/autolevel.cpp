/*
 * Turns a probing request into the G-code lines that measure a surface, and keeps the state of
 * that run. autolevel_start checks the request, plans the grid, replaces the stored state and
 * returns the lines for the caller to send; a test request returns a single probe and leaves the
 * state alone. autolevel_stop clears the state and the saved surface map. Both change the
 * Autolevel they are given without locking it here; only the store is locked, while the map is
 * removed and saved.
 */
#include "machine/autolevel/autolevel.hpp"

#include "logging/logging.hpp"
#include "machine/config/json_number.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "machine/saturating_count.hpp"

#include <cnc/gcode/js.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace tessaline::machine {
namespace {

using cnc::gcode::js_number_to_string;

// Created at the first call and kept, so later calls skip the locked lookup in log_target.
const Logger& logger() {
    static const Logger log = log_target("tessaline_core::machine::autolevel");
    return log;
}

// A probing parameter: its number, and the text the lines carry.
struct Required {
    double number = 0;
    std::string text;
};

// Only printable ASCII, spaces and tabs may reach a probe line as sent: a
// line break would split it, and bytes such as 0x84, 0x85 or 0xA0 (inside
// U+2004, U+0085 or U+00A0, which trimming lets pass) are real-time commands
// to the controller.
bool is_line_safe(std::string_view text) {
    // An empty text passes this test; whether it counts as a number is left to json_number in
    // read_required.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

// Yields nothing for a missing, non-finite or otherwise unusable member. A number is written out
// by js_number_to_string, while a string keeps its own spelling: "5.0" goes into the lines as 5.0,
// with 5 beside it for arithmetic.
std::optional<Required> read_required(const json::Value& params, std::string_view name) {
    const json::Value* member = params.find(name);
    if (!member) return std::nullopt;
    if (member->is_number()) {
        const double n = member->as_number().as_double();
        if (!std::isfinite(n)) return std::nullopt;
        return Required{n, js_number_to_string(n)};
    }
    if (member->is_string() && is_line_safe(member->as_string())) {
        const double n = json_number(*member);
        if (!std::isfinite(n)) return std::nullopt;
        return Required{n, member->as_string()};
    }
    return std::nullopt;
}

// The default stands in only for a missing member. One that is present is converted whatever it
// holds, and a non-finite result is refused later by plan_probe_grid.
double grid_value(const json::Value& params, std::string_view name, double absent) {
    const json::Value* member = params.find(name);
    return member ? json_number(*member) : absent;
}

// A missing group and a group without words give the same empty result. The view owns no text, so
// it must be used while the parser state still exists.
std::optional<std::string_view> first_word(const cnc::controller::ParserState& parser, std::string_view group) {
    for (const auto& g : parser.groups) {
        if (g.name == group) {
            if (g.words.empty()) return std::nullopt;
            return g.words.front();
        }
    }
    return std::nullopt;
}

// The work zero in force: the parser state's coordinate system and the
// status report's work offset.
WorkZero current_work_zero(const cnc::controller::MachineState& controller) {
    // Stays empty when the status has no work offset; the record is then made from the coordinate
    // system word alone.
    std::vector<json::Value> offsets;
    if (const auto& wco = controller.status.work_offset) {
        for (const auto& value : *wco) offsets.emplace_back(value);
    }
    return hub::work_zero_record(first_word(controller.parser_state, "wcs"), offsets);
}

}  // namespace

// Lists the points row by row, with x running from start_x to end_x in each row before y advances.
// Both ends are included when the step meets them: 0 to 20 by 10 gives 0, 10 and 20. A start
// beyond its end gives an empty plan, not a refusal.
std::expected<std::vector<Point2>, GridRefusal> plan_probe_grid(double start_x, double end_x, double step_x,
                                                                double start_y, double end_y, double step_y) {
    using Kind = GridRefusal::Kind;
    for (double v : {start_x, end_x, step_x, start_y, end_y, step_y}) {
        if (!std::isfinite(v)) return std::unexpected(GridRefusal{Kind::AreaNotNumbers, 0});
    }
    if (step_x <= 0 || step_y <= 0) return std::unexpected(GridRefusal{Kind::StepNotPositive, 0});
    const double nx = start_x > end_x ? 0 : std::floor((end_x - start_x) / step_x) + 1;
    const double ny = start_y > end_y ? 0 : std::floor((end_y - start_y) / step_y) + 1;
    // Refuses a huge grid before any memory is reserved. The limit is one point looser than the
    // real one because the division can differ from the repeated addition below: 0 to 0.7 by 0.1
    // is counted as 7 but walked as 8. The exact limit is enforced in the loop.
    if (nx * ny > static_cast<double>(kMaxProbePoints + 1)) {
        return std::unexpected(GridRefusal{Kind::TooManyPoints, saturating_count(nx * ny)});
    }

    std::vector<Point2> points;
    // Must come before the cast below: an empty x range with an overflowing y range makes nx * ny
    // 0 times infinity, a NaN that passes the test above and cannot be converted to an integer.
    if (start_y > end_y || start_x > end_x) return points;
    points.reserve(static_cast<std::size_t>(nx * ny));  // at most 10001, as checked above
    for (double y = start_y;;) {
        for (double x = start_x;;) {
            points.push_back({x, y});
            // Also ends a walk that makes no progress. With start and end both 1e17 and a step of
            // 1, the addition rounds back to 1e17, so x would never pass the end.
            if (points.size() > kMaxProbePoints) return std::unexpected(GridRefusal{Kind::TooManyPoints, points.size()});
            x += step_x;
            if (!(x <= end_x)) break;
        }
        y += step_y;
        if (!(y <= end_y)) break;
    }
    return points;
}

std::string probe_area_error_text(const GridRefusal& refusal) {
    switch (refusal.kind) {
        case GridRefusal::Kind::StepNotPositive: return "The probing step must be greater than zero.";
        case GridRefusal::Kind::AreaNotNumbers: return "The probing area must be numbers.";
        case GridRefusal::Kind::TooManyPoints:
            return fmt::format("{} points is too many to probe (at most {}). Use a larger step.", refusal.count,
                               kMaxProbePoints);
    }
    return {};
}

// Copies the listed members as they were sent and drops the rest. A missing one stays missing; the
// grid defaults are not filled in.
json::Object probe_config_entries(const json::Value& params) {
    static constexpr std::array<std::string_view, 10> kKeys = {"startX", "endX",       "stepX",  "startY", "endY",
                                                               "stepY",  "clearanceZ", "startZ", "endZ",   "feedrate"};
    json::Object config;
    for (const auto key : kKeys) {
        if (const json::Value* member = params.find(key)) config.emplace(std::string(key), *member);
    }
    return config;
}

std::expected<std::vector<std::string>, AutolevelEvent> autolevel_start(Autolevel& autolevel, const json::Value& params,
                                                                        const cnc::controller::MachineState& controller) {
    std::array<Required, 4> required;
    const std::array<std::string_view, 4> names = {"clearanceZ", "startZ", "endZ", "feedrate"};
    // Read in this order, so the error names the first unusable parameter. No state has changed
    // yet, and a refused request leaves the earlier run as it was.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto read = read_required(params, names[i]);
        if (!read) return std::unexpected(AutolevelEvent::error(fmt::format("Autolevel needs a number for {}.", names[i])));
        required[i] = std::move(*read);
    }
    const std::string& clearance = required[0].text;
    const std::string& start = required[1].text;
    const std::string& end = required[2].text;
    const std::string& feed = required[3].text;

    // Answered before the grid is read, so a test needs no valid area. It probes at the current X
    // and Y, at the full feed rate.
    const json::Value* mode = params.find("mode");
    if (mode && mode->is_string() && mode->as_string() == "test") {
        logger()->info("autolevel test probe: clearance Z{}, start Z{}, end Z{}, F{}", clearance, start, end, feed);
        return std::vector<std::string>{"G90", "G0 Z" + clearance, "G0 Z" + start,
                                        fmt::format("G38.2 Z{} F{}", end, feed), "G0 Z" + clearance};
    }

    auto planned = plan_probe_grid(grid_value(params, "startX", 0), grid_value(params, "endX", 0),
                                   grid_value(params, "stepX", 10), grid_value(params, "startY", 0),
                                   grid_value(params, "endY", 0), grid_value(params, "stepY", 10));
    if (!planned) return std::unexpected(AutolevelEvent::error(probe_area_error_text(planned.error())));

    ProbeState state;
    state.probe_points = std::move(*planned);
    state.config = probe_config_entries(params);
    // The work zero is recorded as it stands at the start of the run; later changes to the
    // controller do not alter this copy.
    state.probed_with = current_work_zero(controller);
    autolevel.state = std::move(state);
    autolevel.stale_reported = false;
    // Read back from autolevel, since both planned and the local state have been moved from.
    const auto& points = autolevel.state.probe_points;
    logger()->info("autolevel: probing {} points", points.size());

    // The first point is probed at half the feed rate: with a feedrate of 100 it gets F50 and the
    // following points F100.
    const std::string first_feed = js_number_to_string(required[3].number * 0.5);
    std::vector<std::string> lines;
    lines.reserve(points.size() * 7);
    for (std::size_t i = 0; i < points.size(); ++i) {
        lines.push_back(fmt::format("(Auto Level: probing point {})", i));
        lines.emplace_back("G90");
        // The tool rises to the clearance height before the sideways move and again after each
        // probe. Moving in X and Y first could drag it across the work.
        lines.push_back("G0 Z" + clearance);
        lines.push_back(fmt::format("G0 X{} Y{}", js_number_to_string(points[i].x), js_number_to_string(points[i].y)));
        lines.push_back("G0 Z" + start);
        lines.push_back(fmt::format("G38.2 Z{} F{}", end, i == 0 ? first_feed : feed));
        lines.push_back("G0 Z" + clearance);
    }
    return lines;
}

Result<> autolevel_stop(Autolevel& autolevel) {
    // Cleared before saving, so the run in memory is gone even when the save fails and its error
    // is returned.
    autolevel.state = ProbeState{};
    // The lambda limits the life of held, so the store is released before the outcome is checked
    // and logged.
    auto saved = [&] {
        auto held = autolevel.store->lock();
        held.config().surface_map.reset();
        return held.save();
    }();
    if (!saved) return saved;
    logger()->info("autolevel stopped, map forgotten");
    return {};
}

}  // namespace tessaline::machine
