// The controller's reports of the open port become the apps' CNCjs events:
// echoes of the port's traffic, the machine's state, settings, firmware and
// workflow, errors and alarms, answers to requests that waited for the
// controller, the loaded program and its estimate, auto-levelling's probe
// reports, and the ends of a run with their machine events.

#include "native/hub/hub.hpp"

#include "machine/autolevel/probe_report.hpp"
#include "native/hub/controller_view.hpp"
#include "native/hub/event_echo.hpp"
#include "native/hub/hub_log.hpp"
#include "native/hub/job_progress_record.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/jobs/job_resume.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "native/hub/surface_map_file.hpp"
#include "native/json/controller_json.hpp"
#include "native/json/machine_settings_json.hpp"
#include "native/json/run_status_json.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tessaline::hub {

namespace {

namespace ev = cc::event;

constexpr std::string_view kControllerRestarted =
    "The controller restarted and lost the machine's position: home the machine and check the work zero.";

std::string port_name(const Hub& hub) { return hub.open_port ? hub.open_port->port : std::string(); }

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

json::Value report_json(std::optional<std::uint32_t> code, const std::string& message, std::string_view type) {
    json::Object report;
    report.insert_or_assign("code", code ? json::Value(*code) : json::Value());
    report.insert_or_assign("message", json::Value(message));
    report.insert_or_assign("type", json::Value(type));
    return json::Value(std::move(report));
}

cc::FirmwareFamily alarm_family(const cc::FirmwareIdentity& identity) {
    if (identity.family == cc::FirmwareIdentity::kUnknownFamily) return cc::FirmwareFamily::Grbl;
    return static_cast<cc::FirmwareFamily>(identity.family);
}

// The piece of a running job that has pieces.
std::optional<PieceProgress> running_piece(const Hub& hub) {
    const auto& tracker = hub.piece_tracker;
    if (!tracker || tracker->run_ended || !tracker->position) return std::nullopt;
    return PieceProgress{tracker->position->piece, tracker->piece_count};
}

class FanOut {
public:
    explicit FanOut(Hub& hub) : hub_(hub) {}

    void operator()(ev::DataWritten& written) {
        const std::string text = to_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(written.bytes.data()), written.bytes.size()));
        hub_event_log()->trace("> {}", text);
        const bool client = written.origin == cc::WriteOrigin::Client;
        if (!client && written.origin != cc::WriteOrigin::Feeder) return;
        if (client) {
            EchoFlags flags = echo_flags();
            note_client_line(flags, text);
            keep(flags);
        }
        trust_on_operator_line(hub_.machine_trust, text);
        json::Object source;
        source.insert_or_assign("source", json::Value(client ? "client" : "feeder"));
        queue_emit_to_port(hub_, "serialport:write", json::Array{json::Value(text), json::Value(std::move(source))});
    }

    void operator()(ev::LineReceived& received) {
        hub_event_log()->trace("< {}", received.text);
        if (!hub_.open_port) return;
        auto& events = hub_.port_events;
        const auto kind = cc::grbl_line_kind(received.line);
        if (cc::update_firmware_identity(events.firmware_identity, received.line)) {
            if (auto firmware = firmware_json(events.firmware_identity))
                queue_emit_to_port(hub_, "controller:firmware", json::Array{std::move(*firmware)});
        } else if (kind == cc::GrblLineKind::Status &&
                   events.firmware_identity.family == cc::FirmwareIdentity::kUnknownFamily &&
                   !events.build_info_requested) {
            // Asked once per port: a firmware that does not answer is not asked again.
            events.build_info_requested = true;
            std::vector<cc::ControllerCommand> commands;
            commands.emplace_back(cc::command::WriteQuery{"$I"});
            send_over_link(hub_, HubRequest{std::move(commands), CommandOrigin{}, std::nullopt});
        }

        EchoFlags flags = echo_flags();
        const bool echoed = echo_read_line(flags, kind, [this] {
            const auto snapshot = read_controller_snapshot(hub_);
            return EchoMoment{snapshot.workflow, snapshot.all_acknowledged};
        });
        keep(flags);
        if (!echoed) return;
        if (const auto* setting = std::get_if<cc::SettingLine>(&received.line)) {
            emit_read_echo(hub_, setting_echo(*setting, received.text));
            return;
        }
        emit_read_echo(hub_, received.text);
        if (const auto* parameters = std::get_if<cc::ParametersLine>(&received.line)) on_parameters(*parameters);
    }

    void operator()(ev::Ready&) {}
    void operator()(ev::CommandAccepted&) {}

    void operator()(ev::WorkflowChanged& changed) {
        hub_.port_events.workflow = changed.state;
        if (changed.state == cc::WorkflowState::Running) start_program_run(hub_);
        queue_emit_to_port(hub_, "workflow:state", json::Array{json::Value(cc::workflow_state_name(changed.state))});
    }

    void operator()(ev::HoldReasonChanged& hold) {
        if (!hub_.run) return;
        // A failure has no code of its own: its text, which names the refused line, is the pause's reason.
        std::string reason;
        if (hold.reason) reason = hold.reason->err && hold.reason->data.empty() ? hold.reason->msg : hold.reason->data;
        record_pause(*hub_.run, hub_.clock(), std::move(reason));
    }

    void operator()(ev::ProgramPaused& paused) {
        if (hub_.run) {
            hub_jobs_log()->info("{}: paused: {}", run_log_name(*hub_.run),
                                 paused.message.empty() ? paused.code : paused.message);
        }
        publish_machine_event(hub_, machine_event::JobPaused{port_name(hub_), paused.code, paused.message});
    }

    void operator()(ev::RunProgress& progress) {
        publish_machine_event(hub_, machine_event::JobProgress{job_progress_record(
                                        port_name(hub_), progress, hub_.run_estimate.live, running_piece(hub_))});
    }

    void operator()(ev::SenderStatusChanged& changed) {
        if (!changed.snapshot) return;
        const auto snapshot = read_controller_snapshot(hub_);
        update_live_estimate(hub_.run_estimate, *changed.snapshot, snapshot, hub_.clock());
        record_run_step(hub_, snapshot);
        queue_emit_to_port(hub_, "sender:status", json::Array{sender_status_with_job_json(hub_, *changed.snapshot)});
    }

    void operator()(ev::FeederStatusChanged& changed) {
        if (!changed.snapshot) return;
        queue_emit_to_port(hub_, "feeder:status", json::Array{native::feeder_status_json(*changed.snapshot)});
    }

    // Lines an app queued that will never run: the apps hear which and why,
    // so nobody waits for a zero or a move that is not coming.
    void operator()(ev::FeederDropped& dropped) {
        hub_event_log()->warn("dropped {} queued line{}: {}", dropped.lines.size(),
                              dropped.lines.size() == 1 ? "" : "s", dropped.reason);
        json::Array lines;
        for (auto& line : dropped.lines) lines.push_back(json::Value(to_valid_utf8(line)));
        json::Object told;
        told.insert_or_assign("reason", json::Value(std::move(dropped.reason)));
        told.insert_or_assign("lines", json::Value(std::move(lines)));
        queue_emit_to_port(hub_, "feeder:dropped", json::Array{json::Value(std::move(told))});
    }

    void operator()(ev::ProgramLoaded& loaded) {
        if (hub_.loads_in_flight.empty()) {
            hub_event_log()->warn("{} loaded without being asked", loaded.name);
            return;
        }
        ProgramLoad load = std::move(hub_.loads_in_flight.front());
        hub_.loads_in_flight.pop_front();

        std::optional<json::Value> answer;
        switch (load.options.then) {
        case LoadOptions::Then::MakeJob: answer = create_loaded_job(hub_, loaded.name, load); break;
        case LoadOptions::Then::StartRun: answer = job_start_answer(hub_, load); break;
        case LoadOptions::Then::Nothing: break;
        }

        const auto snapshot = read_controller_snapshot(hub_);
        auto analysis = load.options.analysis ? load.options.analysis : job_program_analysis(hub_, load.program);
        const bool estimate_changed =
            restart_run_estimate(hub_.run_estimate, load.program, std::move(analysis),
                                 hub_planner_settings(hub_, snapshot), job_ready_estimate(hub_, load.program));
        hub_.loaded_program = LoadedProgram{loaded.name, load.context, load.program};
        hub_.resume_preamble.clear();
        if (hub_.planned_program != load.program.sha256()) {
            hub_.resume_plans.clear();
            ++hub_.program_generation;
            hub_.planned_program = load.program.sha256();
        }
        // A new job with operations runs no program until its product is made.
        if (load.options.then == LoadOptions::Then::MakeJob) sync_sender_program(hub_);
        if (estimate_changed)
            queue_emit_to_port(hub_, "sender:status", json::Array{sender_status_with_job_json(hub_, snapshot.sender)});
        if (answer && load.options.ack) load.options.ack(json::Array{json::Value(), std::move(*answer)});
    }

    void operator()(ev::ProgramLoadFailed& failed) {
        hub_event_log()->warn("cannot load {}: {}", failed.name, failed.error);
        if (!hub_.loads_in_flight.empty()) {
            ProgramLoad load = std::move(hub_.loads_in_flight.front());
            hub_.loads_in_flight.pop_front();
            if (load.options.ack)
                load.options.ack(json::Array{json::Value(fmt::format("Cannot read {}: {}", failed.name, failed.error))});
        }
        forget_loaded_program();
    }

    void operator()(ev::ProgramUnloaded&) { forget_loaded_program(); }

    void operator()(ev::SingleBlockChanged& changed) {
        hub_.port_events.single_block = changed.on;
        queue_emit_to_port(hub_, "singleblock:state", json::Array{json::Value(changed.on)});
    }

    void operator()(ev::HomingChanged& changed) {
        if (changed.homed) trust_on_homed(hub_.machine_trust);
        queue_emit_to_port(hub_, "homing:state", json::Array{homing_state_json(changed.homing, changed.homed)});
    }

    void operator()(ev::ProbingFinished& finished) {
        if (!finished.reply.wanted) return;
        auto entry = hub_.pending_answers.take(finished.reply.id);
        if (!entry || entry->shape != AnswerShape::WithProbeResult) return;
        entry->ack(json::Array{optional_text(finished.message), native::probe_result_json(finished.positions)});
    }

    void operator()(ev::ProgramCompleted& completed) {
        announce_all_pieces_done(hub_);
        RefusedLines refused;
        if (hub_.run) {
            hub_.run->completed = true;
            refused = hub_.run->refused;
        }
        finish_run(hub_, false);
        hub_end_job(hub_, JobEnd{JobEnd::Outcome::Completed, {}, false});
        publish_machine_event(hub_, machine_event::JobCompleted{port_name(hub_), completed.name, std::move(refused)});
    }

    void operator()(ev::LineRefused& refused) {
        auto& line = refused.refused;
        const std::string program = hub_.run ? run_log_name(*hub_.run) : std::string("the program");
        hub_jobs_log()->info("{}: line {} refused: {}: {}", program, line.line, line.text, line.error);
        if (!hub_.run) return;
        record_refused_line(*hub_.run, RefusedProgramLine{line.line, std::move(line.text), optional_code(line.code),
                                                          std::move(line.error)});
    }

    void operator()(ev::ProgramStopped&) {
        finish_run(hub_, hub_.server_ending);
        hub_end_job(hub_, JobEnd{JobEnd::Outcome::Stopped, "stopped", false});
        publish_machine_event(hub_, machine_event::JobStopped{port_name(hub_)});
    }

    void operator()(ev::RunAlarmed& alarmed) {
        if (hub_.run) set_stop_text(*hub_.run, alarmed.text);
        finish_run(hub_, false);
        hub_end_job(hub_, JobEnd{JobEnd::Outcome::StoppedAbnormally, "alarm", true});
        publish_machine_event(hub_, machine_event::JobAlarm{port_name(hub_), optional_code(alarmed.code), alarmed.text});
    }

    // A controller that restarted by itself stands wherever its motors
    // stopped, and knows no position: the run it cut short is over, lost,
    // and whatever resumes a run waits until the machine is homed or given
    // its work zero again.
    void operator()(ev::ControllerRestarted& restarted) {
        trust_on_restart(hub_.machine_trust);
        if (!restarted.first_on_link) {
            hub_event_log()->warn("the controller of {} restarted by itself: the machine's position is lost", port_name(hub_));
        }
        if (!restarted.run_ended) return;
        const std::string text(kControllerRestarted);
        if (hub_.run) {
            hub_jobs_log()->info("{}: {}", hub_.run->program_name, text);
            set_stop_text(*hub_.run, text);
        }
        finish_run(hub_, false);
        hub_end_job(hub_, JobEnd{JobEnd::Outcome::StoppedAbnormally, "alarm", true});
        publish_machine_event(hub_, machine_event::JobAlarm{port_name(hub_), std::nullopt, text});
    }

    void operator()(ev::ErrorReported& error) {
        emit_read_echo(hub_, report_echo("error:", error.code, error.text));
        queue_emit_to_port(hub_, "controller:error",
                           json::Array{report_json(error.code, error.text,
                                                   cc::error_category_name(cc::error_category(error.code)))});
    }

    void operator()(ev::AlarmReported& alarm) {
        log_alarm(alarm);
        emit_read_echo(hub_, report_echo("ALARM:", alarm.code, alarm.text));
        const auto category = cc::alarm_category(alarm_family(hub_.port_events.firmware_identity), alarm.code);
        queue_emit_to_port(hub_, "controller:alarm",
                           json::Array{report_json(alarm.code, alarm.text, cc::alarm_category_name(category))});
    }

    void operator()(ev::Reply& reply) {
        auto entry = hub_.pending_answers.take(reply.id);
        if (!entry) return;
        if (entry->shape == AnswerShape::StartFrom) return answer_start_from(hub_, std::move(*entry), reply.error);
        auto& [shape, ack, preamble] = *entry;
        json::Array answer{optional_text(reply.error)};
        switch (shape) {
        case AnswerShape::Plain: break;
        case AnswerShape::WithSenderStatus:
            answer.push_back(sender_status_with_job_json(hub_, read_controller_snapshot(hub_).sender));
            break;
        case AnswerShape::WithProbeResult: answer.push_back(native::probe_result_json({})); break;
        case AnswerShape::StartFrom: break;
        }
        ack(std::move(answer));
    }

    void operator()(ev::StateChanged& changed) {
        if (hub_.run) record_run_step(hub_, read_controller_snapshot(hub_));
        if (changed.state) {
            queue_emit_to_port(hub_, "controller:state",
                               json::Array{json::Value("Grbl"), native::controller_state_json(changed.state->status,
                                                                                              changed.state->parser_state)});
        }
        report_staleness();
    }

    void operator()(ev::SettingsChanged& changed) {
        if (changed.settings) {
            cc::MachineState machine;
            machine.firmware_version = hub_.port_events.firmware_identity.version.value_or("");
            machine.settings = changed.settings->settings;
            SettingsCache cache{native::controller_settings_json(machine),
                                native::capabilities_json(changed.settings->capabilities)};
            queue_emit_to_port(hub_, "controller:settings", json::Array{json::Value("Grbl"), cache.settings});
            queue_emit_to_port(hub_, "controller:capabilities", json::Array{cache.capabilities});
            hub_.port_events.settings_cache = std::move(cache);
        }
        update_planner_settings(hub_.run_estimate, hub_planner_settings(hub_, read_controller_snapshot(hub_)));
    }

    void operator()(ev::CommandFailed& failed) {
        hub_event_log()->debug("intent refused: {}", failed.message.value_or(""));
    }

private:
    static std::optional<std::int64_t> optional_code(std::optional<std::uint32_t> code) {
        if (!code) return std::nullopt;
        return static_cast<std::int64_t>(*code);
    }

    // A run's alarm names its program and the line the machine was on.
    void log_alarm(const ev::AlarmReported& alarm) const {
        const std::string code = alarm.code ? std::to_string(*alarm.code) : std::string("?");
        if (!hub_.run) {
            hub_event_log()->info("alarm {} on {}: {}", code, port_name(hub_), alarm.text);
            return;
        }
        const auto snapshot = read_controller_snapshot(hub_);
        const auto line = snapshot.sender.received != 0 ? snapshot.resume_line : snapshot.sender.stopped_line;
        hub_jobs_log()->info("{}: alarm {} at line {}: {}", run_log_name(*hub_.run), code, line, alarm.text);
    }

    EchoFlags echo_flags() const {
        const auto& events = hub_.port_events;
        return EchoFlags{events.status_report_asked, events.parser_state_asked, events.parser_state_seen};
    }
    void keep(const EchoFlags& flags) {
        auto& events = hub_.port_events;
        events.status_report_asked = flags.status_report_asked;
        events.parser_state_asked = flags.parser_state_asked;
        events.parser_state_seen = flags.parser_state_seen;
    }

    void forget_loaded_program() {
        hub_.loaded_program.reset();
        ++hub_.program_generation;
        hub_.resume_plans.clear();
        hub_.planned_program.reset();
        reset_run_estimate(hub_.run_estimate);
    }

    // A probe report feeds auto-levelling; a completed probing is kept as a
    // surface-map file that jobs can name.
    void on_parameters(const cc::ParametersLine& parameters) {
        const auto* probe = std::get_if<cc::ProbeValue>(&parameters.value);
        if (!probe) return;
        const auto snapshot = read_controller_snapshot(hub_);
        auto records = machine::autolevel_on_probe_report(hub_.autolevel, machine::ProbeReport{probe->values, probe->success},
                                                          machine_state_of(snapshot));
        const bool completed = std::ranges::any_of(
            records, [](const auto& record) { return record.kind == machine::AutolevelEvent::Kind::Complete; });
        if (completed) {
            // A failed save is logged by auto-levelling itself.
            (void)machine::autolevel_forget(hub_.autolevel, static_cast<std::uint64_t>(std::max<std::int64_t>(hub_.clock(), 0)));
            keep_probed_surface();
            prune_stray_surface_maps(hub_);
            if (!hub_.autolevel.state.probed_positions.empty())
                records.push_back(machine::autolevel_status(hub_.autolevel.state, work_zero_from_json(snapshot)));
        }
        for (const auto& record : records) emit_autolevel_event_to_port(hub_, record);
    }

    void keep_probed_surface() {
        const auto& state = hub_.autolevel.state;
        if (state.probed_positions.size() < 3 || state.probed_positions.size() < state.probe_points.size()) return;
        const auto document = probe_frame_record(state.probed_positions, state.probed_at.value_or(0), state.probed_with);
        if (auto name = keep_surface_map(hub_.job_store.surface_maps_folder, document)) {
            hub_jobs_log()->info("surface map {} kept", *name);
        } else {
            hub_jobs_log()->warn("cannot keep the surface map: {}", name.error().chain());
        }
    }

    // The apps hear when the kept surface map stops (or starts again) to
    // match the work zero it was probed under.
    void report_staleness() {
        auto& autolevel = hub_.autolevel;
        if (autolevel.state.probed_positions.empty()) return;
        const auto work_zero = work_zero_from_json(read_controller_snapshot(hub_));
        const bool stale = machine::autolevel_stale(autolevel.state, work_zero);
        if (stale == autolevel.stale_reported) return;
        autolevel.stale_reported = stale;
        emit_autolevel_event_to_port(hub_, machine::autolevel_status(autolevel.state, work_zero));
    }

    Hub& hub_;
};

}  // namespace

void hub_fan_out_controller_event(Hub& hub, cc::ControllerEvent event) { std::visit(FanOut(hub), event); }

}  // namespace tessaline::hub
