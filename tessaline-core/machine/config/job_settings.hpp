#pragma once
// The apps' machine setting "job": the machine height at which a job moves
// between its pieces, and how long the spindle is given to spin up. The
// settings writer refuses a "job" value that does not check; readers of a
// stored value treat one that does not check as absent.

#include "machine/config/machine_config.hpp"

#include <tessaline/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

namespace tessaline::machine {

struct JobSettings {
    double link_machine_z = 0;        // millimetres, machine coordinates
    double spindle_dwell_seconds = 0;  // 0 to 60
    friend bool operator==(const JobSettings&, const JobSettings&) = default;
};

// An object with "version" a non-negative integer and "linkMachineZ" a finite
// number; "spindleDwellSeconds" counts as 0 unless it is a finite number,
// which must lie in 0..60. The error is the sentence the app is shown.
std::expected<JobSettings, std::string> check_job_settings(const json::Value& value);

// The stored setting "job", checked; none when absent or when it does not check.
std::optional<JobSettings> read_job_settings(MachineConfigStore& store);

}  // namespace tessaline::machine
