#pragma once
// What the job runner knows of the machine when a job is checked, built fresh
// for each check.

#include <cstdint>
#include <optional>
#include <string>

#include <tessaline/job/points.hpp>

namespace tessaline::history {

struct WorkZero {
    std::string wcs;     // the active work coordinate system, "G54" and the like
    job::Xyz offset;     // its offset
    friend bool operator==(const WorkZero&, const WorkZero&) = default;
};

struct CurrentSurfaceMap {
    std::string name;    // its sha256 name
    std::uint64_t probed_at = 0;
    friend bool operator==(const CurrentSurfaceMap&, const CurrentSurfaceMap&) = default;
};

// The firmware the machine runs, as far as it answers with codes of its own.
enum class CheckFirmware : std::uint8_t { Grbl, grblHAL, FluidNC };

struct JobCheckContext {
    bool alarm = false;                      // the controller reports the state "Alarm"
    bool homed = false;
    std::optional<job::Xyz> travel;          // maximum travel of X, Y and Z, mm
    std::optional<job::Xyz> offset;          // machine minus work position, mm
    std::optional<double> link_z_setting;    // the machine's link height, machine Z
    std::optional<WorkZero> work_zero;
    std::optional<CurrentSurfaceMap> current_surface_map;
    CheckFirmware firmware = CheckFirmware::Grbl;  // whose error codes a refused line is told with
    friend bool operator==(const JobCheckContext&, const JobCheckContext&) = default;
};

}  // namespace tessaline::history
