/*
 * Carries the hub's shared operations: queueing events for the apps, recording and refusing their
 * requests, and passing commands to the open port's controller. Events go into the outbox with
 * their recipients instead of being sent directly. A request that expects an answer is registered
 * under a fresh id before it is sent, so the answer can be matched to it; if the link does not
 * take it, the entry is removed and answered at once as disconnected.
 */
#include "native/hub/hub.hpp"

#include "machine/native/io_thread.hpp"
#include "native/hub/gcode_text.hpp"
#include "native/hub/hub_log.hpp"

#include <tessaline/job/byte_io.hpp>

#include <algorithm>
#include <utility>

namespace tessaline::hub {

Hub::Hub(HubSetup setup)
    : clock(std::move(setup.clock)),
      config(std::move(setup.config)),
      programs(std::move(setup.programs)),
      history(std::move(setup.history)),
      job_store(std::move(setup.job_store)),
      machine_events(std::move(setup.machine_events)),
      inbox(std::move(setup.inbox)),
      protocol(std::move(setup.protocol)),
      host_name(std::move(setup.host_name)),
      read_watch_file(std::move(setup.read_watch_file)),
      run_progress(std::move(setup.run_progress)) {
    // Reads the member, since setup.config has already been moved from.
    autolevel.store = config;
    run_watch.timings = run_watch_timings();
}

// ---------------------------------------------------------------------------
// Emitting

void queue_emit(Hub& hub, Recipients recipients, std::string event, json::Array args) {
    hub.outbox.queue(HubEmit{std::move(event), std::move(args), std::move(recipients)});
}

void queue_emit_to_socket(Hub& hub, std::string_view socket_id, std::string event, json::Array args) {
    queue_emit(hub, std::vector<std::string>{std::string(socket_id)}, std::move(event), std::move(args));
}

std::vector<std::string> port_recipients(const Hub& hub) {
    return {hub.recipients.begin(), hub.recipients.end()};  // the set keeps them in ascending order
}

void queue_emit_to_port(Hub& hub, std::string event, json::Array args) {
    // The recipients are copied when the event is queued, so an app that joins the port afterwards
    // does not receive it.
    queue_emit(hub, port_recipients(hub), std::move(event), std::move(args));
}

void emit_read_echo(Hub& hub, std::string_view text) {
    queue_emit_to_port(hub, "serialport:read", json::Array{json::Value(std::string(text))});
}

void emit_autolevel_event_to_port(Hub& hub, const machine::AutolevelEvent& record) {
    emit_autolevel_event(hub, port_recipients(hub), record);
}

// ---------------------------------------------------------------------------
// Answering

void record_intent(Hub& hub, const std::optional<AppSocket>& socket, std::string_view command,
                   std::optional<std::string_view> refusal) {
    // Commands that come from no app socket are neither logged nor kept in the intent log.
    if (!socket) return;
    if (refusal) {
        hub_event_log()->warn("refused {} from {} ({}): {}", command, socket->device_name, socket->device_id, *refusal);
    } else {
        hub_event_log()->debug("{} from {} ({})", command, socket->device_name, socket->device_id);
    }
    // Dropping the oldest entry before adding one keeps the log at its capacity.
    if (hub.intent_log.size() >= kIntentLogCapacity) hub.intent_log.pop_front();
    hub.intent_log.push_back(Intent{
        .at = hub.clock(),
        .device_id = socket->device_id,
        .device_name = socket->device_name,
        .command = std::string(command),
        .refusal = refusal ? std::optional<std::string>(std::string(*refusal)) : std::nullopt,
    });
}

void reject_request(Hub& hub, const std::optional<AppSocket>& socket, std::string_view port,
                    std::string_view command, std::string_view reason, Acknowledgement ack) {
    record_intent(hub, socket, command, reason);
    // The reason can travel two ways: as an event to the asking socket and through the
    // acknowledgement. Either may be absent, and a missing socket does not stop the
    // acknowledgement.
    if (socket) {
        json::Object rejected;
        rejected.insert_or_assign("command", json::Value(std::string(command)));
        rejected.insert_or_assign("port", json::Value(std::string(port)));
        rejected.insert_or_assign("reason", json::Value(std::string(reason)));
        queue_emit_to_socket(hub, socket->socket_id, "command:rejected", json::Array{json::Value(std::move(rejected))});
    }
    if (ack) ack(json::Array{json::Value(std::string(reason))});
}

json::Value job_reply(std::string_view id, std::uint64_t revision) {
    json::Object reply;
    reply.insert_or_assign("id", json::Value(std::string(id)));
    reply.insert_or_assign("revision", json::Value(revision));
    return json::Value(std::move(reply));
}

// ---------------------------------------------------------------------------
// Controller commands

bool send_over_link(Hub& hub, HubRequest request) {
    // Returns false both when no port is open and when the link refuses the request, so callers
    // handle the two cases alike.
    if (!hub.open_port || !hub.open_port->link) return false;
    machine::ControllerRequest sent;
    // Raw text takes precedence over the origin's label, and the name then carries the text
    // itself. With neither, the request keeps its default gate and name.
    if (request.raw_text) {
        sent.gate = machine::RequestGate::RawWrite;
        sent.name = std::move(*request.raw_text);
    } else if (!request.origin.label.empty()) {
        sent.gate = machine::RequestGate::Command;
        sent.name = request.origin.label;
    }
    sent.commands = std::move(request.commands);
    // Must come before the next statement, which moves the origin away along with its socket id.
    sent.owner = request.origin.socket_id.value_or(std::string());
    sent.origin = machine::make_boxed<CommandOrigin>(std::move(request.origin));
    if (hub.open_port->link->send_command(std::move(sent))) return true;
    hub_event_log()->warn("the controller of {} is gone", hub.open_port->port);
    return false;
}

bool send_controller_commands(Hub& hub, const CommandOrigin& origin, std::vector<cc::ControllerCommand> commands) {
    return send_over_link(hub, HubRequest{std::move(commands), origin, std::nullopt});
}

std::uint64_t send_awaiting_answer(Hub& hub, const CommandOrigin& origin, AnswerShape shape, Acknowledgement ack,
                                   CommandBuilder build) {
    const auto id = hub.pending_answers.next_id();
    // An empty acknowledgement becomes one that does nothing, so whoever takes the entry can call
    // it without a check.
    if (!ack) ack = [](json::Array) {};
    hub.pending_answers.wait(id, PendingAck{shape, std::move(ack)});
    auto carried = origin;
    // The id travels twice: in the origin's request ids and, through the builder, in the command
    // itself.
    carried.request_ids.push_back(id);
    std::vector<cc::ControllerCommand> commands;
    commands.push_back(build(id));
    if (!send_controller_commands(hub, carried, std::move(commands))) {
        // Nothing will ever answer a request the link did not take: answer it
        // now rather than leave it for a later port's events to match.
        if (auto entry = hub.pending_answers.take(id)) {
            entry->ack(json::Array{json::Value(std::string(kMachineDisconnected))});
        }
    }
    // The id is returned even when sending failed and the request has already been answered, so it
    // is no sign of success.
    return id;
}

std::uint64_t send_awaiting_answer(Hub& hub, const CommandOrigin& origin, AnswerShape shape, Acknowledgement ack,
                                   cc::MachineCommand command) {
    return send_awaiting_answer(hub, origin, shape, std::move(ack),
                                [command = std::move(command)](std::uint64_t id) mutable -> cc::ControllerCommand {
                                    // The builder moves its captured command out, so it can be
                                    // called just once; the overload above does exactly that.
                                    return cc::command::RunMachineCommand{cc::ReplyTo{true, id}, std::move(command)};
                                });
}

cc::ProgramSourceHandle program_source_handle(const job::ProgramHandle& program) {
    // The handle travels with the opener, so the program stays in the store
    // for as long as the controller holds it.
    return cc::ProgramSourceHandle{
        [program, path = job::program_handle_path(program)] { return job::open_file_reader(path); }, program.size()};
}

bool load_program(Hub& hub, const CommandOrigin& origin, job::ProgramHandle program, json::Value context,
                  LoadOptions options) {
    const auto id = hub.pending_answers.next_id();
    auto carried = origin;
    carried.request_ids.push_back(id);
    // Read before options is moved into loads_in_flight; the name, context and program are
    // likewise used for the command before they are moved.
    const bool start = options.then == LoadOptions::Then::StartRun;
    std::vector<cc::ControllerCommand> commands;
    commands.emplace_back(cc::command::LoadProgram{options.name, json_to_context(context),
                                                   program_source_handle(program)});
    // Placed in the same request, behind the load, so both are taken or refused together.
    if (start) commands.emplace_back(cc::command::StartProgram{});
    // Registered first: the request is posted to another thread, but its
    // answer comes back through this task's inbox, after this handler.
    hub.loads_in_flight.push_back(ProgramLoad{std::move(options), std::move(context), std::move(program), id});
    // On success the acknowledgement stays unanswered in the load's entry; this function calls it
    // only when sending fails.
    if (send_controller_commands(hub, carried, std::move(commands))) return true;
    // A load the controller never received must not be matched to the next
    // port's "program loaded".
    auto load = std::move(hub.loads_in_flight.back());
    // The entry was appended just above, so the last one is this load, and earlier loads keep
    // their places.
    hub.loads_in_flight.pop_back();
    if (load.options.ack) load.options.ack(json::Array{json::Value(std::string(kMachineDisconnected))});
    return false;
}

// ---------------------------------------------------------------------------
// Snapshot

machine::ControllerSnapshot idle_controller_snapshot() {
    // Built on the first call and copied for each caller, so no new controller is made every time
    // a snapshot is read without a port.
    static const machine::ControllerSnapshot idle = machine::snapshot_controller(cc::new_machine_controller({}));
    return idle;
}

machine::ControllerSnapshot read_controller_snapshot(const Hub& hub) {
    if (hub.open_port && hub.open_port->snapshot) return hub.open_port->snapshot->read();
    return idle_controller_snapshot();
}

bool job_in_progress(const machine::ControllerSnapshot& snapshot) {
    // A paused program counts as in progress too, since anything other than Idle does.
    return snapshot.workflow != cc::WorkflowState::Idle;
}

}  // namespace tessaline::hub
