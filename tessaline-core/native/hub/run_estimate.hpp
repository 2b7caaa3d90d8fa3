#pragma once
// The numbers of a running program's time estimate: the planner settings an
// estimate is made with, the remaining time and progress while the program
// runs, and the members of "sender:status" that carry them.

#include <cnc/controller/dialect/grbl/parser.hpp>
#include <cnc/controller/settings_map.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaline::hub {

// The machine numbers every time estimate is made with.
using PlannerSettings = job::EstimateSettings;

// From the controller's settings: $110-$112 maximum rates and $120-$122
// accelerations (each finite and above 0), $11 junction deviation (finite, 0
// or more), $12 arc tolerance (finite, above 0), $32 laser mode (exactly 1);
// the open port's baud rate when it is not 0. A missing setting, a text that
// is no plain decimal number or a value out of range leaves the default.
PlannerSettings planner_settings_from_controller(const cnc::controller::SettingsMap& settings, bool port_open,
                                                 std::uint32_t baud_rate);

// What the remaining-time computation keeps between two sender reports.
struct LineTracking {
    enum class State { Fresh, Running, NotRunning };
    std::uint64_t start_line = 0;
    std::int64_t last_update = 0;  // Unix ms
    std::uint64_t furthest_line = 0;
    double feed_factor = 1;
    double rapid_factor = 1;
    State state = State::Fresh;
    double model_seconds = 0;   // modelled seconds of the lines done
    double actual_seconds = 0;  // real seconds spent running
    friend bool operator==(const LineTracking&, const LineTracking&) = default;
};

// The work offset of a status report (its machine position less its work
// position, to the micrometre), none when it is 0, 0, 0 or does not read as
// three numbers.
std::optional<job::Point3> report_work_offset(const cnc::controller::StatusReport& status);

// Fresh tracking for a run that the sender starts at `sender_start_line`
// (counted from 1; 0 for the whole program).
LineTracking new_line_tracking(std::uint64_t sender_start_line);

struct RemainingTime {
    double seconds = 0;
    double progress = 0;  // 0 to 1
    friend bool operator==(const RemainingTime&, const RemainingTime&) = default;
};

// The time left once the machine executes `line`, and the share of the run
// done. Only feed moves are sped up by `feed_factor` and rapids by
// `rapid_factor`; the modelled time is corrected by the real running time
// seen so far (its ratio bounded to 0.25..4), blended in over the first 120
// modelled seconds.
RemainingTime remaining_time(LineTracking& tracking, const job::Estimate& estimate, std::int64_t now,
                             std::uint64_t line, bool running, double feed_factor, double rapid_factor);

// The feed and rapid speed factors of a status report's override
// percentages (feed first, rapid second), each 1 when missing, not above 0 or
// not finite.
struct OverrideFactors {
    double feed = 1;
    double rapid = 1;
    friend bool operator==(const OverrideFactors&, const OverrideFactors&) = default;
};
OverrideFactors override_factors(const std::optional<std::vector<double>>& overrides);

// Seconds as whole milliseconds: halves away from zero, negative and NaN give
// 0, beyond the unsigned 64-bit range saturates.
std::uint64_t whole_milliseconds(double seconds);

// A fraction to three decimals (halves away from zero); null when not finite.
json::Value progress_value(double fraction);

// The live values of a running program's estimate.
struct LiveEstimate {
    double remaining_seconds = 0;
    double progress = 0;
    friend bool operator==(const LiveEstimate&, const LiveEstimate&) = default;
};

// Sets "estimatedTime" (when an estimate is given) and "remainingTime" and
// "progress" (when live values are) in a "sender:status" object, replacing
// members of those names; a target that is no object is left alone.
void estimate_members_json(const job::Estimate* estimate, const std::optional<LiveEstimate>& live,
                           json::Value& target);

}  // namespace tessaline::hub
