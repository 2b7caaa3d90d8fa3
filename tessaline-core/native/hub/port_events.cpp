// The open port's I/O thread reports with one message per controller event,
// a late refusal of commands, or the port's end. Messages of a link that is
// no longer the open port's are dropped unread: the link id makes anything
// still in the inbox from an earlier port harmless.

#include "native/hub/hub.hpp"

#include "native/hub/hub_log.hpp"
#include "logging/logging.hpp"
#include "native/hub/jobs/job_runner.hpp"

#include <cnc/controller/controller_error.hpp>

#include <algorithm>
#include <variant>

namespace tessaline::hub {

namespace {

bool carries_answer(const ProgramLoad& load) {
    return load.options.then != LoadOptions::Then::Nothing && static_cast<bool>(load.options.ack);
}

void on_late_refusal(Hub& hub, const CommandOrigin& origin, cc::CommandRefusal refusal) {
    const auto reason = cc::command_refusal_message(refusal);
    // Of several waiting answers only the last is given; the earlier ones
    // are let go unanswered.
    Acknowledgement answer;
    for (const auto id : origin.request_ids) {
        if (auto entry = hub.pending_answers.take(id)) answer = std::move(entry->ack);
        auto load = std::ranges::find(hub.loads_in_flight, id, &ProgramLoad::request_id);
        if (load != hub.loads_in_flight.end()) {
            if (carries_answer(*load)) answer = std::move(load->options.ack);
            hub.loads_in_flight.erase(load);
        }
    }
    const auto port = hub.open_port ? hub.open_port->port : std::string();
    if (origin.socket_id) {
        if (auto socket = hub.app_sockets.find(*origin.socket_id); socket != hub.app_sockets.end()) {
            reject_request(hub, socket->second, port, origin.label, reason, std::move(answer));
            return;
        }
    }
    if (answer) answer(json::Array{json::Value(reason)});
}

// A run the port's end cuts short ends as any other: the run and the job
// first, while the port and its apps are still there to hear of it, then its
// workflow and the job's end for the push side.
void end_run_of_lost_port(Hub& hub) {
    const bool running = hub.port_events.workflow != cc::WorkflowState::Idle || hub.run.has_value();
    finish_run(hub, true);
    hub_end_job(hub, JobEnd{JobEnd::Outcome::StoppedAbnormally, "disconnected", true});
    hub.port_events.workflow = cc::WorkflowState::Idle;
    if (!running) return;
    queue_emit_to_port(hub, "workflow:state",
                       json::Array{json::Value(cc::workflow_state_name(cc::WorkflowState::Idle))});
    publish_machine_event(hub, machine_event::JobStopped{hub.open_port->port});
}

void on_port_ended(Hub& hub, const std::optional<cnc::io::IoError>& error) {
    if (error) {
        hub_event_log()->warn("lost {}: {}", hub.open_port->port, error->message);
    } else {
        hub_event_log()->info("closed {}", hub.open_port->port);
    }

    const json::Array disconnected{json::Value(kMachineDisconnected)};
    auto acks = hub.pending_answers.take_all();
    for (auto& [id, pending] : acks) {
        hub_event_log()->debug("request {} unanswered: the port closed", id);
        pending.ack(disconnected);
    }
    auto loads = std::exchange(hub.loads_in_flight, {});
    for (auto& load : loads) {
        if (load.options.ack) load.options.ack(disconnected);
    }

    end_run_of_lost_port(hub);

    auto ended = std::move(*hub.open_port);
    hub.open_port.reset();
    auto recipients = port_recipients(hub);
    hub.recipients.clear();
    for (auto& event : port_close_events(ended.port)) {
        queue_emit(hub, recipients, std::move(event.event), std::move(event.args));
    }

    hub.loaded_program.reset();
    reset_run_estimate(hub.run_estimate);

    for (auto& waiter : ended.close_waiters) waiter(json::Array{json::Value()});

    if (auto reopen = std::exchange(hub.pending_reopen, std::nullopt)) {
        if (reopen->port != ended.port) return;  // its acknowledgement is let go unanswered
        std::vector<OpenWaiter> waiters;
        waiters.push_back(OpenWaiter{std::move(reopen->socket), std::move(reopen->ack)});
        hub.pending_open = PendingOpen{reopen->port, reopen->options, std::move(waiters)};
        hub.open_to_start = OpenRequest{std::move(reopen->port), std::move(reopen->options)};
    }
}

}  // namespace

void hub_on_controller_event(Hub& hub, std::uint64_t link_id, machine::ControllerUpdate update) {
    if (!hub.open_port || hub.open_port->link_id != link_id) return;
    if (auto* event = std::get_if<machine::update::Event>(&update)) {
        hub_fan_out_controller_event(hub, std::move(event->event));
    } else if (auto* rejected = std::get_if<machine::update::Rejected>(&update)) {
        on_late_refusal(hub, rejected->origin ? *rejected->origin : CommandOrigin{}, rejected->reason);
    } else {
        on_port_ended(hub, std::get<machine::update::Closed>(update).error);
    }
}

}  // namespace tessaline::hub
