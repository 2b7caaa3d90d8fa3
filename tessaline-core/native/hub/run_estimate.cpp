/*
 * Turns a controller's settings and status reports into the numbers of a program's time estimate,
 * and writes those numbers into a JSON object. Settings text is read first, into the planner
 * settings an estimate is made with. While the program runs, a LineTracking from new_line_tracking
 * goes into remaining_time at each report and is changed in place, so one tracking belongs to one
 * run and its reports must come in time order. The speed factors for that call come from
 * override_factors. The last functions round the results on their way into JSON.
 */
#include "native/hub/run_estimate.hpp"

#include "native/json/values.hpp"

#include <cnc/gcode/js.hpp>
#include <cnc/gcode/unicode_text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace tessaline::hub {

namespace {

std::optional<double> setting_number(const cnc::controller::SettingsMap& settings, std::string_view key) {
    const auto found = settings.find(key);
    // A blank value is no number here, although the strict reading takes it as 0.
    if (found == settings.end() || cnc::gcode::trim_unicode_white_space(found->second).empty()) return std::nullopt;
    return cnc::gcode::parse_number_strict(found->second);
}

// Writes `target` only for a value that passes each test, so whatever default the caller put there
// survives a missing or bad setting.
template <typename Accepted>
void read_setting(const cnc::controller::SettingsMap& settings, std::string_view key, double& target,
                  Accepted accepted) {
    const auto value = setting_number(settings, key);
    // Finiteness is tested apart from the range because an infinity would pass both above_zero and
    // not_negative.
    if (value && std::isfinite(*value) && accepted(*value)) target = *value;
}

bool above_zero(double x) { return x > 0; }
bool not_negative(double x) { return x >= 0; }

job::LineSeconds between(const job::Estimate& estimate, std::uint64_t from, std::uint64_t to) {
    return job::time_between_lines(estimate, from, to);
}

}  // namespace

PlannerSettings planner_settings_from_controller(const cnc::controller::SettingsMap& settings, bool port_open,
                                                 std::uint32_t baud_rate) {
    PlannerSettings planner;
    read_setting(settings, "$110", planner.max_rate[0], above_zero);
    read_setting(settings, "$111", planner.max_rate[1], above_zero);
    read_setting(settings, "$112", planner.max_rate[2], above_zero);
    read_setting(settings, "$120", planner.acceleration[0], above_zero);
    read_setting(settings, "$121", planner.acceleration[1], above_zero);
    read_setting(settings, "$122", planner.acceleration[2], above_zero);
    read_setting(settings, "$11", planner.junction_deviation, not_negative);
    read_setting(settings, "$12", planner.arc_tolerance, above_zero);
    if (port_open && baud_rate != 0) planner.baud_rate = baud_rate;
    // Unlike the settings above, any number that reads replaces the default: 1 turns laser mode
    // on, while 0 or 2 turns it off.
    if (const auto laser = setting_number(settings, "$32")) planner.laser_mode = *laser == 1;
    return planner;
}

std::optional<job::Point3> report_work_offset(const cnc::controller::StatusReport& status) {
    const auto& machine = status.machine_position;
    const auto& work = status.work_position;
    if (!machine || !work || machine->size() < 3 || work->size() < 3) return std::nullopt;
    job::Point3 offset{};
    bool moved = false;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // One axis that does not read drops the whole offset, so a caller never gets a point with
        // some axes made up.
        const auto m = cnc::gcode::parse_number_strict((*machine)[axis]);
        const auto w = cnc::gcode::parse_number_strict((*work)[axis]);
        if (!m || !w || !std::isfinite(*m) || !std::isfinite(*w)) return std::nullopt;
        // Works in thousandths: a difference of 12.3456 becomes 12346 and then 12.346, and one of
        // 0.0004 becomes 0 and does not count as moved.
        offset[axis] = std::round((*m - *w) * 1000) / 1000;
        if (offset[axis] == 0) offset[axis] = 0;  // no -0
        moved = moved || offset[axis] != 0;
    }
    if (!moved) return std::nullopt;
    return offset;
}

LineTracking new_line_tracking(std::uint64_t sender_start_line) {
    LineTracking tracking;
    tracking.start_line = sender_start_line == 0 ? 0 : sender_start_line - 1;
    return tracking;
}

// Adds the step since the last report to the tracking, then prices the rest of the program with
// the new factors. Neither factor may be 0, since this call and the next one divide by them.
RemainingTime remaining_time(LineTracking& tracking, const job::Estimate& estimate, std::int64_t now,
                             std::uint64_t line, bool running, double feed_factor, double rapid_factor) {
    line = std::max(line, tracking.start_line);
    const bool fresh = tracking.state == LineTracking::State::Fresh;
    double done = tracking.model_seconds;
    if (!fresh) {
        // Time counts as running by the state the previous report left, so the stretch after a
        // report that was not running is left out. A clock that went back adds 0.
        if (tracking.state == LineTracking::State::Running)
            tracking.actual_seconds += static_cast<double>(std::max<std::int64_t>(0, now - tracking.last_update)) / 1000;
        const auto step = between(estimate, tracking.furthest_line, line);
        // The step is priced with the factors stored by the previous call, the ones known while it
        // ran; they must not be overwritten before this.
        done = step.feed_seconds / tracking.feed_factor + step.rapid_seconds / tracking.rapid_factor +
               step.other_seconds + tracking.model_seconds;
        tracking.model_seconds = done;
    }
    tracking.last_update = now;
    // A report of an earlier line leaves the furthest line where it is, so progress does not fall
    // back.
    if (fresh || tracking.furthest_line < line) tracking.furthest_line = line;
    tracking.feed_factor = feed_factor;
    tracking.rapid_factor = rapid_factor;
    tracking.state = running ? LineTracking::State::Running : LineTracking::State::NotRunning;

    double correction = 1;
    if (done > 0 && tracking.actual_seconds > 0) {
        // With 60 modelled and 90 real seconds the ratio is 1.5 and the weight 60 / 120, so the
        // correction is 0.5 * 0.5 + 1 = 1.25. With 240 and 1200 the ratio 5 is cut to 4 at full
        // weight.
        const double ratio = std::max(0.25, tracking.actual_seconds / done);
        correction = (std::min(4.0, ratio) - 1) * std::min(done / 120, 1.0) + 1;
    }
    const auto rest = between(estimate, tracking.furthest_line, estimate.last_line);
    const double remaining = std::max(
        0.0, (rest.feed_seconds / feed_factor + rest.rapid_seconds / rapid_factor + rest.other_seconds) * correction);
    // Progress compares modelled times without factors or correction, so a changed override does
    // not make it jump. A program with no modelled time stays at 0.
    const double total = between(estimate, tracking.start_line, estimate.last_line).sum();
    const double progress =
        total <= 0 ? 0 : std::clamp(between(estimate, tracking.start_line, tracking.furthest_line).sum() / total, 0.0, 1.0);
    return {remaining, progress};
}

OverrideFactors override_factors(const std::optional<std::vector<double>>& overrides) {
    // 120 percent gives 1.2. A percentage of 0 gives 1, which keeps remaining_time from dividing
    // by 0.
    const auto factor = [&](std::size_t index) {
        if (!overrides || index >= overrides->size()) return 1.0;
        const double percent = (*overrides)[index];
        return std::isfinite(percent) && percent > 0 ? percent / 100 : 1.0;
    };
    return {factor(0), factor(1)};
}

// Both ends are handled before the cast, since converting a double outside the integer's range is
// undefined. 1.2346 seconds gives 1235.
std::uint64_t whole_milliseconds(double seconds) {
    const double ms = std::round(seconds * 1000);
    if (!(ms > 0)) return 0;  // negative, zero and NaN
    // 2^64, the first double past the range.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

json::Value progress_value(double fraction) {
    // JSON has no way to write NaN or an infinity as a number.
    if (!std::isfinite(fraction)) return nullptr;
    return native::number_value(std::round(fraction * 1000) / 1000);
}

void estimate_members_json(const job::Estimate* estimate, const std::optional<LiveEstimate>& live,
                           json::Value& target) {
    if (!target.is_object()) return;
    json::Object& members = target.as_object();
    // A part that is not given leaves a member already in the object as it was.
    if (estimate) members.insert_or_assign("estimatedTime", json::Value(whole_milliseconds(estimate->total_seconds())));
    if (live) {
        members.insert_or_assign("remainingTime", json::Value(whole_milliseconds(live->remaining_seconds)));
        members.insert_or_assign("progress", progress_value(live->progress));
    }
}

}  // namespace tessaline::hub
