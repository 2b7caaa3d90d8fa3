/*
 * Builds the JSON summary of the machine's state from the inputs given, keeping nothing between
 * calls. The snapshot is chosen first, by whether the port is open, and the job, idle and held
 * values are all worked out from that choice.
 */
#include "native/hub/state_summary.hpp"

#include "build_version.hpp"
#include "time_text.hpp"

#include <cnc/controller/machine_state.hpp>

#include <string>

namespace tessaline::hub {

namespace {

bool is_busy_state(const std::string& state) {
    return state == "Hold" || state == "Home" || state == "Run" || state == "Jog";
}

}  // namespace

json::Value time_text_value(std::optional<std::int64_t> ms) {
    // No time gives null, while a time of exactly 0 is written as the epoch itself.
    if (!ms) return nullptr;
    std::string text = format_timestamp_ms(*ms);
    // The time text falls back to the epoch for a time it cannot write.
    if (*ms != 0 && text == format_timestamp_ms(0)) return nullptr;
    return text;
}

json::Value state_summary_json(const SummaryInputs& inputs) {
    // With the port closed, the values come from a default snapshot, so a job or state left in the
    // input snapshot does not show.
    const machine::ControllerSnapshot default_snapshot;
    const machine::ControllerSnapshot& snapshot = inputs.port_open ? inputs.snapshot : default_snapshot;
    const auto& status = snapshot.status;
    const bool job_active = snapshot.workflow == cnc::controller::WorkflowState::Running ||
                            snapshot.workflow == cnc::controller::WorkflowState::Paused;

    json::Value job = nullptr;
    // Without a running or paused workflow "job" stays null, in step with "jobActive".
    if (job_active) {
        job = json::Object{
            {"name", snapshot.sender.name},
            {"paused", snapshot.workflow == cnc::controller::WorkflowState::Paused},
            {"pieces", inputs.pieces ? *inputs.pieces : json::Value(nullptr)},
            {"received", snapshot.sender.received},
            {"total", snapshot.sender.total},
        };
    }
    // A running spindle keeps the machine from being idle even when its state is not a busy one. A
    // closed port counts as idle.
    const bool machine_idle = !inputs.port_open || !(is_busy_state(status.state) ||
                                                     cnc::controller::spindle_running(snapshot.parser_state));
    // "held" needs sub-state 0, so a "Hold" with sub-state 1 gives false, although it still makes
    // the machine busy.
    return json::Object{
        {"held", inputs.port_open && status.state == "Hold" && status.sub_state == 0},
        {"job", std::move(job)},
        {"jobActive", job_active},
        {"lastManualActivityAt", time_text_value(inputs.last_manual_activity_at)},
        {"machineIdle", machine_idle},
        {"protocol", inputs.protocol},
        {"status", "ok"},
        {"version", std::string(kVersion)},
    };
}

}  // namespace tessaline::hub
