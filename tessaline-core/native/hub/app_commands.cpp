// The apps' commands once the gate has let them through: each becomes the
// controller commands of the library, sent over the open port's link with
// the command's origin. A few are answered at once, four when the controller
// reports them done, the rest never.

#include "native/hub/hub.hpp"

#include "machine/autolevel/autolevel.hpp"
#include "machine/autolevel/probe_report.hpp"
#include "machine/config/json_number.hpp"
#include "native/hub/app_command_args.hpp"
#include "native/hub/command_args.hpp"
#include "native/hub/controller_view.hpp"
#include "native/hub/hub_log.hpp"
#include "native/json/machine_settings_json.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace tessaline::hub {

namespace {

namespace command = cc::command;
using Kind = cc::MachineCommandKind;
using Commands = std::vector<cc::ControllerCommand>;

// Both texts go to the app as the first element of an answer, the place of the error.
constexpr std::string_view kMachineMustBeStopped = "The machine must be stopped to change its settings.";
constexpr std::string_view kNoSurfaceMapFiles = "This server does not read or write surface map files.";

// The default ReplyTo carries no request id, unlike the ReplyTo{true, id} of the commands whose
// answer is awaited.
cc::ControllerCommand machine_command(cc::MachineCommand command) {
    return command::RunMachineCommand{cc::ReplyTo{}, std::move(command)};
}

// The commands that are sent and never answered, or none for a name that is
// not one of them. An empty list sends nothing.
std::optional<Commands> unanswered_commands(std::string_view name, Arguments arguments) {
    // The acknowledgement is not passed in here, so none of these branches can answer the app.
    // Arguments are converted only in the branch whose name matches.
    if (name == "jog") return single_command(machine_command(jog_command(arguments)));
    if (name == "jog:start") return single_command(jog_start_command(arguments));
    if (name == "jog:stop") return single_command(command::StopJog{});
    // Unlike jog:stop, which sends the library's StopJog, this sends the JogCancel realtime
    // command itself.
    if (name == "jogCancel") return single_command(command::Realtime{cc::RealtimeKind::JogCancel, 0});
    if (name == "move:to") return single_command(machine_command(axes_command(Kind::MoveTo, arguments)));
    if (name == "homing") return single_command(machine_command(cc::MachineCommand::of(Kind::Homing)));
    if (name == "unlock") return single_command(machine_command(cc::MachineCommand::of(Kind::Unlock)));
    if (name == "sleep") return single_command(machine_command(cc::MachineCommand::of(Kind::Sleep)));
    if (name == "reset") return single_command(command::Reset{});
    if (name == "reset:unlock") return single_command(command::ResetAndUnlock{});
    // Reads its axes just as move:to does; the kind alone makes it set a work zero instead of
    // moving.
    if (name == "wcs:zero") return single_command(machine_command(axes_command(Kind::SetWorkZero, arguments)));
    if (name == "wcs:select") return single_command(machine_command(select_wcs_command(arguments)));
    if (name == "stop" || name == "gcode:stop") return single_command(stop_command(arguments));
    if (name == "pause" || name == "gcode:pause") return single_command(command::PauseProgram{});
    if (name == "resume" || name == "gcode:resume") return single_command(command::ResumeProgram{});
    if (name == "feedhold") return single_command(command::FeedHold{});
    if (name == "cyclestart") return single_command(command::CycleStart{});
    if (name == "statusreport") return single_command(command::QueryStatus{});
    // The flag is the first argument itself, not a member of an object.
    if (name == "gcode:singleblock") return single_command(command::SetSingleBlock{json_truthy(argument(arguments, 0))});
    if (name == "feeder:start") return single_command(command::StartFeeder{});
    if (name == "feeder:stop") return single_command(command::StopFeeder{});
    if (name == "tool:change") return single_command(command::StartToolChange{});
    if (name == "spindle:on") return single_command(machine_command(spindle_on_command(arguments)));
    if (name == "spindle:off") return single_command(machine_command(cc::MachineCommand::of(Kind::SpindleOff)));
    if (name == "coolant:set") return single_command(machine_command(coolant_command(arguments)));
    if (name == "feedOverride" || name == "spindleOverride" || name == "rapidOverride") {
        // A change that selects no step is no command at all.
        auto realtime = override_command(name, machine::json_number(argument(arguments, 0)));
        // The empty list differs from nullopt: it tells hub_run_command that the name is known and
        // there is nothing to send, where nullopt would let the name fall through to the unknown
        // command warning.
        return realtime ? single_command(*realtime) : Commands{};
    }
    if (name == "lasertest:on") return single_command(laser_test_on_command(arguments));
    if (name == "lasertest:off") return single_command(command::LaserTestOff{});
    if (name == "laserpointer:on") return single_command(laser_pointer_on_command(arguments));
    if (name == "laserpointer:off") return single_command(command::LaserPointerOff{});
    if (name == "settings:read") return single_command(command::ReadSettings{});
    // Not an error yet: hub_run_command goes on to compare the name with the commands it handles
    // itself.
    return std::nullopt;
}

// Takes two forms of settings: an array becomes key and value entries for WriteSettings, anything
// else is parsed as a machine settings change for WriteMachineSettings. A refusal found here is
// answered at once and sends nothing; otherwise the acknowledgement goes along with the request
// and waits for the controller's result.
void write_settings(Hub& hub, const json::Array& arguments, Acknowledgement ack, const CommandOrigin& origin) {
    // The library would only refuse later what a moving machine cannot take
    // now; the app hears at once.
    if (cc::is_active_state(read_controller_snapshot(hub).status)) {
        // An app may have asked for no answer, so the acknowledgement is tested before each direct
        // call.
        if (ack) ack(json::Array{json::Value(kMachineMustBeStopped)});
        return;
    }
    const json::Value& first = argument(arguments, 0);
    if (first.is_array()) {
        std::vector<cc::SettingEntry> entries;
        // The entries keep the order in which setting_pairs gives them.
        for (auto& [key, value] : setting_pairs(first.as_array()))
            entries.push_back(cc::SettingEntry{std::move(key), std::move(value)});
        // The id exists only once send_awaiting_answer calls this function, so the command is
        // built there and not before. The entries are moved out of the capture, which makes the
        // function good for one call.
        send_awaiting_answer(hub, origin, AnswerShape::Plain, std::move(ack),
                             [entries = std::move(entries)](std::uint64_t id) mutable -> cc::ControllerCommand {
                                 return command::WriteSettings{cc::ReplyTo{true, id}, std::move(entries)};
                             });
        return;
    }
    // Parsing comes before sending, so a change that cannot be read is answered with the parser's
    // message and the controller gets no part of it.
    auto change = native::parse_machine_settings(first);
    if (!change) {
        if (ack) ack(json::Array{json::Value(std::move(change.error()))});
        return;
    }
    // As with the entries above, the parsed change is owned by the function and moved into the
    // command on its single call.
    send_awaiting_answer(hub, origin, AnswerShape::Plain, std::move(ack),
                         [change = std::move(*change)](std::uint64_t id) mutable -> cc::ControllerCommand {
                             return command::WriteMachineSettings{cc::ReplyTo{true, id}, std::move(change)};
                         });
}

// Has no acknowledgement to answer with, so a refused start is told as an autolevel event on the
// port. On success the lines that autolevel_start made are sent in one FeedLines command.
void start_autolevel(Hub& hub, const json::Array& arguments, const CommandOrigin& origin) {
    // The machine's state is read afresh here, since the gate does not pass its own snapshot on.
    auto lines = machine::autolevel_start(hub.autolevel, argument(arguments, 0),
                                          machine_state_of(read_controller_snapshot(hub)));
    if (!lines) {
        emit_autolevel_event_to_port(hub, lines.error());
        return;
    }
    send_controller_commands(hub, origin, single_command(command::FeedLines{cc::ReplyTo{}, std::move(*lines)}));
}

}  // namespace

// Finds the command by name and returns at the first match, trying the unanswered ones first. The
// acknowledgement is moved on to whatever will answer, called here when the answer is already
// known, and left uncalled for the rest. The name must have passed the gate, as neither the port
// nor the workflow is checked here.
void hub_run_command(Hub& hub, std::string_view name, json::Array arguments, Acknowledgement ack,
                     CommandOrigin origin) {
    if (auto commands = unanswered_commands(name, arguments)) {
        // An override that selects no step ends here, with nothing sent and no warning.
        if (!commands->empty()) send_controller_commands(hub, origin, std::move(*commands));
        return;
    }
    // From here on these two names share one path, and the acknowledgement and the origin belong
    // to it.
    if (name == "gcode" || name == "feeder:feed") return run_gcode_command(hub, arguments, std::move(ack), std::move(origin));
    if (name == "macro:run") return run_macro_command(hub, arguments, std::move(ack), std::move(origin));
    if (name == "lasermode:set") {
        // Read into a plain bool now, so the function below holds no reference to the arguments,
        // which end with this call.
        const bool on = json_truthy(argument(arguments, 0));
        send_awaiting_answer(hub, origin, AnswerShape::Plain, std::move(ack),
                             [on](std::uint64_t id) -> cc::ControllerCommand {
                                 return command::SetLaserMode{cc::ReplyTo{true, id}, on};
                             });
        return;
    }
    if (name == "probe:run") {
        // The lines are read from the argument at once and owned by the function. Both probe
        // commands ask for the answer shape with a probe result, where the laser mode and settings
        // use the plain one.
        send_awaiting_answer(hub, origin, AnswerShape::WithProbeResult, std::move(ack),
                             [lines = lines_value(argument(arguments, 0))](std::uint64_t id) mutable
                             -> cc::ControllerCommand { return command::StartProbing{cc::ReplyTo{true, id}, std::move(lines)}; });
        return;
    }
    if (name == "probe:axis") {
        // The request is read from the argument now; probe_axis_command makes of it the function
        // that builds the command once the id is known.
        send_awaiting_answer(hub, origin, AnswerShape::WithProbeResult, std::move(ack),
                             probe_axis_command(probe_axis_request(argument(arguments, 0))));
        return;
    }
    if (name == "settings:write") return write_settings(hub, arguments, std::move(ack), origin);
    if (name == "autolevel:start") return start_autolevel(hub, arguments, origin);
    if (name == "autolevel:stop") {
        // The reset is sent before the surface map is forgotten, so a failure to forget it cannot
        // hold the reset back and is only logged.
        send_controller_commands(hub, origin, single_command(command::Reset{}));
        if (auto forgotten = machine::autolevel_stop(hub.autolevel); !forgotten)
            hub_event_log()->error("cannot forget the surface map: {}", forgotten.error().chain());
        return;
    }
    if (name == "autolevel:getProbeState") {
        // Answered from the hub's own autolevel state without asking the controller. The null in
        // front stands where an error would be, and the map follows as the second element.
        if (ack) ack(json::Array{json::Value(), machine::surface_map_json(hub.autolevel.state)});
        return;
    }
    if (name == "autolevel:saveToFile" || name == "autolevel:loadFromFile") {
        // CNCjs lets the app name any path of the server here.
        hub_event_log()->warn("{}: is not served: it reads and writes any file of the server", name);
        json::Object failed;
        failed.insert_or_assign("success", json::Value(false));
        // The app gets the error text first and then an object whose "success" is false, so that
        // either element tells it of the failure.
        if (ack) ack(json::Array{json::Value(kNoSurfaceMapFiles), json::Value(std::move(failed))});
        return;
    }
    // The app's mistake, not the server's.
    hub_event_log()->warn("unknown command: {}", name);
}

}  // namespace tessaline::hub
