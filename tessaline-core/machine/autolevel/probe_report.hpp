#pragma once
// The probing's progress: each probe report of a grid probing becomes the
// measured height of the next planned point, the apps are told, and the
// finished probing is kept as the configuration's surface map. Also the
// map's status for the apps (with its fingerprint, the name under which jobs
// know it, and whether the work zero moved since) and its stored form.

#include "error.hpp"
#include "machine/autolevel/autolevel.hpp"

#include <cnc/controller/machine_state.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaline::machine {

// A probe report as the controller parsed it: x, y and z in the report's
// units, and whether the probe touched.
struct ProbeReport {
    std::optional<std::vector<std::string>> coordinates;
    bool success = false;
};

// Records the report while a grid probing is in progress: [] when it is
// ignored, [Update], or [Update, Complete] at the last point, which is then
// saved as the surface map (a failed save is logged; the probing still
// completes). z is in work coordinates and millimetres: the work offset z is
// rounded to 3 decimals, "$13" = "1" means the report is in inches, and a
// "G20" parser state means the planned x and y are. A report that gives no
// finite position is ignored with a warning; the probing waits for another.
std::vector<AutolevelEvent> autolevel_on_probe_report(Autolevel& autolevel, const ProbeReport& report,
                                                      const cnc::controller::MachineState& controller);

// Stamps the completed probing with its time (Unix milliseconds) and keeps it
// again; a failed save is logged and returned.
[[nodiscard]] Result<> autolevel_forget(Autolevel& autolevel, std::uint64_t now);

// Puts a copy of the probe state in the configuration and saves it.
[[nodiscard]] Result<> save_surface_map(Autolevel& autolevel);

// Whether the work zero differs from the probing's: another coordinate
// system, or an offset more than 0.001 away on an axis. Never without a
// probing work zero.
bool autolevel_stale(const ProbeState& state, const WorkZero& current);

// "autolevel:map": positions, total, stale and, for a complete probing of at
// least 3 points, the fingerprint and probedAt.
AutolevelEvent autolevel_status(const ProbeState& state, const WorkZero& current);

// {"state": the probe state in its stored form}.
json::Value surface_map_json(const ProbeState& state);

json::Array positions_json(std::span<const Point3> positions);

}  // namespace tessaline::machine
