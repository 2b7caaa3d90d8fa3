#pragma once
// Whether the machine still stands where a job's last run left it. A resume
// sends the rest of a program to a machine that must be where the earlier
// lines put it. After its controller restarted, after a run that ended with
// the machine lost, or with another work offset or homing than the run had,
// it is not known to be, until the operator homes it or sets its work zero
// again: a resume plan then says so, and a start from a line waits for it.
// A plan's fingerprint proves what the operator saw, never where the
// machine is.

#include "machine/native/machine_link.hpp"
#include "native/hub/jobs/loaded_job.hpp"

#include <tessaline/job/job.hpp>
#include <tessaline/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::hub {

// What the hub has seen of the machine's position since the last run.
struct MachineTrust {
    bool restarted = false;  // the controller restarted by itself since the last run began
    bool confirmed = false;  // homed, or its work zero set, since the last restart or run's end
};

// The machine facts a run begins with, added to the job's "run" object:
// "homed" and "workZero" {"wco": [x, y, z], "wcs"}.
void record_run_machine(json::Object& run, const machine::ControllerSnapshot& snapshot);

// Why a resume of the job's last run may not find the machine where the run
// left it, gravest first; none when it will.
struct PositionDoubt {
    std::string kind;  // "positionLost", "workZeroChanged", "homingChanged"
    std::string message;
};
std::vector<PositionDoubt> resume_position_doubts(const MachineTrust& trust, const job::Job& job,
                                                  const machine::ControllerSnapshot& snapshot);
// {"kind", "message"}, as a resume plan's warnings are.
json::Value position_doubt_json(const PositionDoubt& doubt);
// positionUnconfirmed with the doubt's message while it holds and the machine
// was neither homed nor given its work zero since.
std::optional<JobRequestError> refuse_unconfirmed_position(const MachineTrust& trust, const job::Job& job,
                                                           const machine::ControllerSnapshot& snapshot);

void trust_on_restart(MachineTrust& trust);
void trust_on_run_start(MachineTrust& trust);
void trust_on_run_end(MachineTrust& trust);
void trust_on_homed(MachineTrust& trust);
// A line the operator sent (a command, a macro): one that sets the work
// zero (G10 L2, G10 L20, G92) tells the machine where it is.
void trust_on_operator_line(MachineTrust& trust, std::string_view line);

}  // namespace tessaline::hub
