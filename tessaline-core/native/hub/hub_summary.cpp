/*
 * Gathers the summary's inputs from the hub without changing it and leaves the JSON to
 * state_summary_json; with no port open, the snapshot is an idle controller's.
 */
#include "native/hub/hub.hpp"

#include "native/hub/jobs/job_runner.hpp"
#include "native/hub/state_summary.hpp"

namespace tessaline::hub {

json::Value hub_state_summary(const Hub& hub) {
    return state_summary_json(SummaryInputs{
        .port_open = hub.open_port.has_value(),
        .snapshot = read_controller_snapshot(hub),
        .last_manual_activity_at = hub.last_manual_activity_at,
        .pieces = piece_progress_json(hub),
        .protocol = hub.protocol,
    });
}

}  // namespace tessaline::hub
