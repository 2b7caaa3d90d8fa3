// App sockets coming and going, and the host that runs the core being
// suspended. A departing app must not leave the machine moving on its
// behalf: the jog it started and the laser it turned on are stopped.

#include "native/hub/hub.hpp"

#include "build_version.hpp"
#include "native/hub/hub_log.hpp"
#include "logging/logging.hpp"
#include "state/app_state.hpp"

namespace tessaline::hub {

namespace {

// The hub's own commands: no label, so the I/O thread applies them ungated.
const CommandOrigin kHubOrigin{};

}  // namespace

json::Value startup_payload(const json::Value& protocol) {
    json::Object startup;
    startup.insert_or_assign("baudrates", json::Value(json::Array{}));
    startup.insert_or_assign("loadedControllers", json::Value(json::Array{json::Value("Grbl")}));
    startup.insert_or_assign("ports", json::Value(json::Array{}));
    startup.insert_or_assign("protocol", protocol);
    startup.insert_or_assign("version", json::Value(kVersion));
    return json::Value(std::move(startup));
}

void hub_on_socket_connected(Hub& hub, AppSocket socket) {
    queue_emit_to_socket(hub, socket.socket_id, "startup", json::Array{startup_payload(hub.protocol)});
    auto id = socket.socket_id;
    hub.app_sockets.insert_or_assign(std::move(id), std::move(socket));
}

ReleasedOwners release_owners(Hub& hub, std::string_view socket_id, bool job_in_progress) {
    if (job_in_progress) return {};
    return hub.owners.release(socket_id);
}

void hub_on_socket_gone(Hub& hub, std::string_view socket_id) {
    bool known = false;
    if (auto found = hub.app_sockets.find(socket_id); found != hub.app_sockets.end()) {
        hub.app_sockets.erase(found);
        known = true;
    }
    if (auto found = hub.recipients.find(socket_id); found != hub.recipients.end()) hub.recipients.erase(found);
    if (!hub.open_port) return;
    if (known) {
        // What it queued and the machine has not read goes with it: lines
        // sent minutes ago must not run on another app's unlock.
        std::vector<cc::ControllerCommand> forget;
        forget.emplace_back(cc::command::ForgetOwner{std::string(socket_id)});
        send_controller_commands(hub, kHubOrigin, std::move(forget));
    }
    const auto snapshot = read_controller_snapshot(hub);
    const auto& state = snapshot.status.state;
    if (job_in_progress(snapshot)) {
        // A paused program waits at a tool change or an M0 while its operator
        // jogs; a jog left running by a phone that went to sleep is still
        // cancelled, with the jog-cancel byte alone, which leaves the paused
        // program where it is. Nothing else is released while a job is in
        // progress.
        if (snapshot.workflow == cc::WorkflowState::Paused && hub.owners.jog() == socket_id && state == "Jog") {
            hub_event_log()->info("stopping the jog of a device that went away");
            std::vector<cc::ControllerCommand> cancel;
            cancel.emplace_back(cc::command::Realtime{cc::RealtimeKind::JogCancel, 0});
            send_controller_commands(hub, kHubOrigin, std::move(cancel));
        }
        return;
    }
    const auto released = release_owners(hub, socket_id, false);
    if (released.jog && state == "Jog") {
        hub_event_log()->info("stopping the jog of a device that went away");
        std::vector<cc::ControllerCommand> stop;
        stop.emplace_back(cc::command::StopJog{});
        send_controller_commands(hub, kHubOrigin, std::move(stop));
    }
    if (released.laser && cc::spindle_running(snapshot.parser_state)) {
        hub_event_log()->info("turning off the laser of a device that went away");
        std::vector<cc::ControllerCommand> off;
        off.emplace_back(cc::command::LaserTestOff{});
        send_controller_commands(hub, kHubOrigin, std::move(off));
    }
}

bool hub_suspend_query(Hub& hub) {
    const auto snapshot = read_controller_snapshot(hub);
    if (!job_in_progress(snapshot)) return false;
    if (snapshot.workflow == cc::WorkflowState::Running) {
        hub_event_log()->warn("holding the job: the app the core runs in is being suspended");
        std::vector<cc::ControllerCommand> pause;
        pause.emplace_back(cc::command::PauseProgram{});
        send_controller_commands(hub, CommandOrigin{"gcode:pause", {}, {}}, std::move(pause));
    }
    return true;
}

void hub_on_host_suspended(Hub& hub, bool machine_lost) {
    hub_event_log()->warn("resetting the machine: the app the core runs in is being suspended");
    hub.pending_end_reason = PendingEndReason{machine_lost, "suspended"};
    std::vector<cc::ControllerCommand> reset;
    reset.emplace_back(cc::command::Reset{});
    send_controller_commands(hub, CommandOrigin{"reset", {}, {}}, std::move(reset));
}

void hub_on_server_ending(Hub& hub) {
    hub.server_ending = true;
    hub.pending_end_reason = PendingEndReason{true, "disconnected"};
}

}  // namespace tessaline::hub
