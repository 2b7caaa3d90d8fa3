#pragma once
// The one JSON value from which the rest of the server learns whether the
// machine is busy: held, idle, a job in progress and the last manual
// command. It is recomputed from scratch each time and published only when
// it says something new (json::equal_by_value).

#include "machine/native/machine_link.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>

namespace tessaline::hub {

// What the summary reads of the hub: whether a port is open (and then the
// snapshot of its controller; without one, the default snapshot stands), the
// Unix ms of the last manual command, the running job's "pieces" object, and
// the server's protocol descriptor.
struct SummaryInputs {
    bool port_open = false;
    machine::ControllerSnapshot snapshot;
    std::optional<std::int64_t> last_manual_activity_at;
    std::optional<json::Value> pieces;
    json::Value protocol;
};

// {"held", "job", "jobActive", "lastManualActivityAt", "machineIdle",
//  "protocol", "status": "ok", "version": "0.6.0"}; "job" is {"name",
// "paused", "pieces", "received", "total"} while a job runs or is paused,
// else null.
json::Value state_summary_json(const SummaryInputs& inputs);

// The RFC 3339 text of a time, or null when it lies beyond the years that
// the time text can write.
json::Value time_text_value(std::optional<std::int64_t> ms);

}  // namespace tessaline::hub
