/*
 * Matches probe reports to planned points by count: the number of positions recorded so far is the
 * index of the next planned point, so reports must arrive in the order of the plan. Each accepted
 * report extends the probe state and its running lowest and highest z, and the last one copies the
 * state into the configuration. The completion time is added by a separate, later call that saves
 * a second time. The status is built from the same state, compared with the work zero the caller
 * passes in.
 */
#include "machine/autolevel/probe_report.hpp"

#include "logging/logging.hpp"
#include "machine/config/json_number.hpp"
#include "machine/autolevel/probe_records.hpp"

#include <cnc/gcode/js.hpp>
#include <tessaline/job/surface_map.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr double kStaleTolerance = 0.001;

const Logger& probe_report_log() {
    static const Logger log = log_target("tessaline_core::machine::autolevel");
    return log;
}

// The z entry of a position. A missing or short list gives NaN rather than 0, so that an absent
// height is not mistaken for a real one at zero.
double third_number(const std::optional<std::vector<std::string>>& values) {
    if (!values || values->size() < 3) return std::numeric_limits<double>::quiet_NaN();
    return json_number(json::Value((*values)[2]));
}

// JSON has no form for NaN or infinity, so such a value is sent as null.
json::Value number_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }
json::Value number_or_null(const std::optional<double>& value) {
    return value ? number_or_null(*value) : json::Value();
}

json::Value point_json(const Point3& p) {
    json::Object point;
    point.emplace("x", number_or_null(p.x));
    point.emplace("y", number_or_null(p.y));
    point.emplace("z", number_or_null(p.z));
    return point;
}

// The first group named "units" decides. Without one, or when it holds no words, the answer is
// false and the planned coordinates count as millimetres.
bool units_are_inches(const cnc::controller::ParserState& parser) {
    for (const auto& group : parser.groups) {
        if (group.name == "units") return !group.words.empty() && group.words.front() == "G20";
    }
    return false;
}

}  // namespace

std::vector<AutolevelEvent> autolevel_on_probe_report(Autolevel& autolevel, const ProbeReport& report,
                                                      const cnc::controller::MachineState& controller) {
    ProbeState& state = autolevel.state;
    const std::size_t total = state.probe_points.size();
    // Comparing the count with the plan drops reports when no grid is planned (0 of 0) as well as
    // those that come after the last point. An unsuccessful probe records nothing, so the same
    // planned point stays next.
    if (!report.coordinates || !report.success || state.probed_positions.size() >= total) return {};

    const double machine_z = third_number(controller.status.machine_position);
    const double work_z = third_number(controller.status.work_position);
    // Machine minus work position is the work offset, and taking it from the reported height gives
    // the work height. With machine z -10 and work z 5 the offset is -15, so a report of -12.5
    // becomes 2.5. The rounding removes the small residue that a floating-point subtraction can
    // leave.
    const double offset_z = json_number(json::Value(cnc::gcode::js_to_fixed(machine_z - work_z, 3)));
    double z = third_number(report.coordinates) - offset_z;
    // Scaling comes after the subtraction, so the report and the offset must still be in the same
    // unit here; a difference of 0.1 inch becomes 2.54.
    if (cnc::controller::setting_value(controller.settings, "$13") == "1") z *= kMillimetresPerInch;
    // Only z is taken from the report. The stored x and y are the planned ones, which keeps the
    // map on its regular grid.
    Point2 planned = state.probe_points[state.probed_positions.size()];
    if (units_are_inches(controller.parser_state)) {
        planned.x *= kMillimetresPerInch;
        planned.y *= kMillimetresPerInch;
    }
    // A point scaled past the largest double would be kept as null, which
    // the configuration file cannot read back at the next start.
    if (!std::isfinite(z) || !std::isfinite(planned.x) || !std::isfinite(planned.y)) {
        probe_report_log()->warn("autolevel: probe report without a position, ignored");
        return {};
    }
    // The first point sets both bounds afresh, so values left from an earlier probing cannot widen
    // the range.
    if (state.probed_positions.empty()) {
        state.min_z = z;
        state.max_z = z;
    } else {
        state.min_z = std::min(state.min_z.value_or(z), z);
        state.max_z = std::max(state.max_z.value_or(z), z);
    }
    const Point3 position{planned.x, planned.y, z};
    state.probed_positions.push_back(position);
    const std::size_t current = state.probed_positions.size();
    probe_report_log()->debug("autolevel: probed {}/{}: X{:.3f} Y{:.3f} Z{:.3f}", current, total, position.x, position.y,
                    position.z);

    json::Object update;
    update.emplace("current", current);
    // Both bounds hold a value by now, since either branch above assigns them. Heights of 0.2 and
    // -0.1 give a deviation of 0.3.
    update.emplace("maxDeviation", number_or_null(*state.max_z - *state.min_z));
    update.emplace("maxZ", number_or_null(state.max_z));
    update.emplace("minZ", number_or_null(state.min_z));
    update.emplace("probedPos", point_json(position));
    update.emplace("total", total);
    std::vector<AutolevelEvent> events{AutolevelEvent::update(std::move(update))};

    if (current == total) {
        if (auto saved = save_surface_map(autolevel); !saved) {
            probe_report_log()->error("cannot keep the surface map: {}", saved.error().chain());
        }
        probe_report_log()->info("autolevel: probing completed");
        events.push_back(AutolevelEvent::complete());
    }
    return events;
}

Result<> save_surface_map(Autolevel& autolevel) {
    // The copy is made before the lock is taken, which keeps the locked time short. The
    // configuration then owns its own map, so later changes to the probe state do not reach it
    // until the next save.
    ProbeState copy = autolevel.state;
    auto held = autolevel.store->lock();
    held.config().surface_map = std::move(copy);
    return held.save();
}

// Sets the time in the live state first, so that the state and the stored map carry the same one.
// The probe state is kept, not emptied.
Result<> autolevel_forget(Autolevel& autolevel, std::uint64_t now) {
    autolevel.state.probed_at = now;
    auto saved = save_surface_map(autolevel);
    if (!saved) probe_report_log()->error("cannot keep the surface map: {}", saved.error().chain());
    return saved;
}

bool autolevel_stale(const ProbeState& state, const WorkZero& current) {
    if (!state.probed_with) return false;
    const WorkZero& probed = *state.probed_with;
    if (probed.wcs != current.wcs) return true;
    // A difference that is NaN is not "more than" the tolerance: it counts as within.
    const auto moved = [](double a, double b) { return std::abs(a - b) > kStaleTolerance; };
    // An offset that went from -15 to -15.002 on one axis is enough to make the map stale; a
    // change of 0.0005 is not.
    return moved(current.wco.x, probed.wco.x) || moved(current.wco.y, probed.wco.y) ||
           moved(current.wco.z, probed.wco.z);
}

AutolevelEvent autolevel_status(const ProbeState& state, const WorkZero& current) {
    const std::size_t positions = state.probed_positions.size();
    json::Object status;
    status.emplace("positions", positions_json(state.probed_positions));
    // The larger count is used so that the total never falls below the number of positions sent
    // with it.
    status.emplace("total", std::max(state.probe_points.size(), positions));
    status.emplace("stale", autolevel_stale(state, current));
    // The fingerprint waits for the last planned point, because an unfinished probing is still
    // gaining positions. The time is 0 until it has been stamped, and the same value goes into the
    // document and into the status.
    if (positions >= state.probe_points.size() && positions >= 3) {
        const std::uint64_t probed_at = state.probed_at.value_or(0);
        const auto document = hub::probe_frame_record(state.probed_positions, probed_at, state.probed_with);
        status.emplace("fingerprint", job::surface_map_name(document));
        status.emplace("probedAt", probed_at);
    }
    return AutolevelEvent::map(std::move(status));
}

json::Value surface_map_json(const ProbeState& state) {
    json::Object out;
    out.emplace("state", surface_map_value(state));
    return out;
}

json::Array positions_json(std::span<const Point3> positions) {
    json::Array out;
    out.reserve(positions.size());
    for (const auto& p : positions) out.push_back(point_json(p));
    return out;
}

}  // namespace tessaline::machine
