#pragma once
// Auto-levelling by probing: an app asks for a grid of probe points (or one
// test probe) with "autolevel:start"; the hub sends the program returned here
// to the machine and hands every probe report to autolevel_on_probe_report
// (probe_report.hpp), which records the heights into the probe state set up
// here and, at the last point, keeps it as the configuration's surface map.
//
// Everything runs on the machine service task, one message at a time, so the
// probe state has no lock; only the configuration is shared.

#include "error.hpp"
#include "machine/config/machine_config.hpp"

#include <cnc/controller/machine_state.hpp>
#include <tessaline/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::machine {

// The probing's state has exactly the members of the stored surface map:
// planned points, recorded positions, lowest and highest z, the request's
// parameters, the work zero at the start and the completion time.
using ProbeState = MachineSurfaceMap;

// The hub's auto-levelling record, one per machine service.
struct Autolevel {
    ProbeState state;
    std::shared_ptr<MachineConfigStore> store;
    bool stale_reported = false;  // the staleness last sent to the apps
};

// What the auto-levelling hands to the hub to send to the port's apps.
struct AutolevelEvent {
    enum class Kind : std::uint8_t {
        Update,    // "autolevel:update" with the payload
        Complete,  // "autolevel:complete", no payload
        Map,       // "autolevel:map" with the payload
        Error,     // "autolevel:error" with {"message", and "reason" when there is one}
    };
    Kind kind = Kind::Update;
    json::Value payload;
    std::string message;
    std::optional<std::string> reason;

    static AutolevelEvent update(json::Value payload) { return {Kind::Update, std::move(payload), {}, {}}; }
    static AutolevelEvent complete() { return {Kind::Complete, {}, {}, {}}; }
    static AutolevelEvent map(json::Value payload) { return {Kind::Map, std::move(payload), {}, {}}; }
    static AutolevelEvent error(std::string message) { return {Kind::Error, {}, std::move(message), {}}; }
    friend bool operator==(const AutolevelEvent&, const AutolevelEvent&) = default;
};

// The most points a grid may have.
inline constexpr std::size_t kMaxProbePoints = 10000;

struct GridRefusal {
    enum class Kind : std::uint8_t { StepNotPositive, AreaNotNumbers, TooManyPoints };
    Kind kind = Kind::AreaNotNumbers;
    std::uint64_t count = 0;  // TooManyPoints: the points planned
    friend bool operator==(const GridRefusal&, const GridRefusal&) = default;
};

// Rows from startY upwards, each from startX, by repeated addition of the
// steps. No points when a start is above its end. Refused when a value is not
// finite, a step is not above zero, or more than 10000 points would result;
// generation stops at the 10001st point, so that a step too small to move a
// coordinate cannot run forever.
std::expected<std::vector<Point2>, GridRefusal> plan_probe_grid(double start_x, double end_x, double step_x,
                                                                double start_y, double end_y, double step_y);

std::string probe_area_error_text(const GridRefusal& refusal);

// The request's probing parameters, as sent, in key order.
json::Object probe_config_entries(const json::Value& params);

// Reads the request; for mode "test" returns the five lines of one probe and
// leaves the state alone, otherwise plans the grid, resets the probe state
// (the stored map stays until the probing completes) and returns seven lines
// per point. Each of clearanceZ, startZ, endZ and feedrate must be a JSON
// number or a text of printable ASCII that reads as a finite number; a text
// is written into the lines exactly as sent.
std::expected<std::vector<std::string>, AutolevelEvent> autolevel_start(Autolevel& autolevel, const json::Value& params,
                                                                        const cnc::controller::MachineState& controller);

// Empties the probe state and forgets the stored map (saved at once).
[[nodiscard]] Result<> autolevel_stop(Autolevel& autolevel);

}  // namespace tessaline::machine
