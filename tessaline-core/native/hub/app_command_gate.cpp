// The one door between the apps' commands and the machine: a command for a
// port that is not the open one is dropped, one that would disturb a running
// or paused program or that a machine in alarm would refuse is refused, and
// every other reaches hub_run_command.

#include "native/hub/hub.hpp"

#include "native/hub/app_command_args.hpp"
#include "native/hub/hub_log.hpp"
#include "logging/logging.hpp"
#include "machine/native/classify_command.hpp"

#include <cnc/controller/controller_error.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace tessaline::hub {

namespace {

// Commands that only read: they are no manual activity.
constexpr std::array<std::string_view, 5> kReadingCommands = {
    "statusreport", "settings:read", "autolevel:saveToFile", "autolevel:loadFromFile", "autolevel:getProbeState",
};

// What the operator asked of the run, in the log's words; none for a command
// that neither pauses, resumes nor stops it.
std::optional<std::string> run_request_text(std::string_view command, const json::Array& arguments) {
    if (command == "pause" || command == "gcode:pause") return "pause";
    if (command == "feedhold") return "feed hold";
    if (command == "resume" || command == "gcode:resume") return "resume";
    if (command == "cyclestart") return "cycle start";
    if (command == "reset" || command == "reset:unlock") return "reset";
    if (command == "stop" || command == "gcode:stop") return stop_command(arguments).force ? "forced stop" : "stop";
    return std::nullopt;
}

// A pause, resume or stop of a run in progress is the operator's: the log
// names who asked, so that a run's end can be told from a fault.
void log_run_request(const Hub& hub, const machine::ControllerSnapshot& snapshot, const AppSocket& socket,
                     std::string_view command, const json::Array& arguments) {
    if (!hub.run && !job_in_progress(snapshot)) return;
    const auto asked = run_request_text(command, arguments);
    if (!asked) return;
    const std::string name = hub.run ? run_log_name(*hub.run)
                                     : logged_name(hub.loaded_program ? hub.loaded_program->name : std::string());
    hub_jobs_log()->info("{}: {} asked by {} ({}) at line {}", name, *asked, socket.device_name, socket.device_id,
                         snapshot.resume_line != 0 ? snapshot.resume_line : snapshot.sender.received);
}

}  // namespace

bool check_open_port(const Hub& hub, std::string_view port, std::string_view command) {
    if (hub.open_port && hub.open_port->port == port) return true;
    hub_event_log()->error("{}: serial port \"{}\" not accessible", command, port);
    return false;
}

void note_owners(Hub& hub, std::string_view socket_id, std::string_view command) {
    hub.owners.note(socket_id, command);
}

void hub_command(Hub& hub, native::message::Command message) {
    if (!check_open_port(hub, message.port, message.command)) return;
    const auto snapshot = read_controller_snapshot(hub);
    const std::optional<AppSocket> socket(std::move(message.socket));
    if (auto refusal = machine::classify_command(snapshot.all_acknowledged, snapshot.workflow, message.command)) {
        reject_request(hub, socket, message.port, message.command, cc::command_refusal_message(*refusal),
                       std::move(message.ack));
        return;
    }
    if (auto refusal = machine::classify_in_alarm(snapshot.status.state, message.command)) {
        reject_request(hub, socket, message.port, message.command, cc::command_refusal_message(*refusal),
                       std::move(message.ack));
        return;
    }
    record_intent(hub, socket, message.command, std::nullopt);
    log_run_request(hub, snapshot, *socket, message.command, message.arguments);
    note_owners(hub, socket->socket_id, message.command);
    if (std::ranges::find(kReadingCommands, message.command) == kReadingCommands.end()) {
        hub.last_manual_activity_at = hub.clock();
    }
    CommandOrigin origin{message.command, {}, socket->socket_id};
    hub_run_command(hub, message.command, std::move(message.arguments), std::move(message.ack), std::move(origin));
}

}  // namespace tessaline::hub
