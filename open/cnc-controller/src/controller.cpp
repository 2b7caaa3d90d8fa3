#include "cnc/controller/controller.hpp"

#include "homing_cycle.hpp"

#include "cnc/controller/commands.hpp"
#include "cnc/controller/settings_map.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace cnc::controller {

namespace {

constexpr std::uint64_t kHaltSettleMs = 3000;
constexpr std::string_view kControllerRestarted = "The controller restarted.";
// A soft reset is answered by the greeting within milliseconds; one that
// comes later than this is a restart of the controller's own.
constexpr std::uint64_t kOwnResetGreetingMs = 3000;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::string_view workflow_state_name(WorkflowState state) {
    switch (state) {
    case WorkflowState::Idle: return "idle";
    case WorkflowState::Running: return "running";
    case WorkflowState::Paused: return "paused";
    }
    return "idle";
}

Controller new_machine_controller(ToolChangeOptions options) {
    Controller c;
    c.tool_change_options = std::move(options);
    return c;
}

void push_event(Controller& c, ControllerEvent event) { c.events.push_back(std::move(event)); }

void echo(Controller& c, std::string_view name) { push_event(c, event::CommandAccepted{name}); }

void queue_output(Controller& c, std::vector<std::uint8_t> bytes, WriteOrigin origin) {
    if (!c.active()) return;
    if (std::ranges::find(bytes, std::uint8_t{0x18}) != bytes.end()) {
        c.own_reset_sent = true;
        c.deadlines.own_reset.reset();
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (gcode::is_valid_utf8(text)) track_written_setting(c.machine.settings, text);
    push_event(c, event::DataWritten{origin, bytes});
    c.output.push_back(std::move(bytes));
}

void queue_output(Controller& c, std::string_view text, WriteOrigin origin) {
    queue_output(c, bytes_of(text), origin);
}

void write_bytes(Controller& c, std::vector<std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Invalid bytes are never white space and never "?" or "$G", so the
    // trimmed raw text decides exactly as its decoded form would.
    std::string_view trimmed = gcode::trim_unicode_white_space(text);
    if (trimmed == "?") c.poll.client_status_query = true;
    if (trimmed == "$G") c.poll.client_parser_query = true;
    queue_output(c, std::move(bytes), WriteOrigin::Client);
}

void write_bytes(Controller& c, std::string_view text) { write_bytes(c, bytes_of(text)); }

std::expected<void, std::string> send_command_text(Controller& c, std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(std::string("A command must be a single line; this one holds a line break."));
    }
    if (text.size() == 1) {
        auto byte = static_cast<unsigned char>(text[0]);
        if (byte == 0x18 || byte == '!' || byte == '?' || byte == '~' || byte >= 0x80) {
            write_bytes(c, std::vector<std::uint8_t>{byte});
            return {};
        }
    }
    // An extended real-time command given as text is one character from
    // U+0080 to U+00FF; the controller wants that code as one byte, never its
    // UTF-8 form. A line that merely contains such a character is a line.
    if (!text.empty() && gcode::is_valid_utf8(text)) {
        auto decoded = gcode::decode_utf8_at(text, 0);
        if (decoded.length == text.size() && decoded.code_point >= 0x80 && decoded.code_point <= 0xFF) {
            write_bytes(c, std::vector<std::uint8_t>{static_cast<std::uint8_t>(decoded.code_point)});
            return {};
        }
    }
    std::string line(text);
    line += '\n';
    write_bytes(c, line);
    return {};
}

void send_own_query(Controller& c, std::string_view line) {
    if (!c.active() || !send_command_text(c, line)) return;
    // Untracked, its "ok" would be taken for the answer to the next line fed
    // and answer that request before the machine has even read it.
    c.in_flight_replies.push_back(InFlightLine{PendingReply::none(), 0, true, true, std::string(line)});
}

void send_homing_cycle(Controller& c, std::string_view line) {
    if (!c.active() || !send_command_text(c, line)) return;
    // GRBL answers "$H" once the cycle is over, with "ok" when it homed; lines
    // fed meanwhile wait behind it, as they would in the machine.
    c.in_flight_replies.push_back(InFlightLine{PendingReply::none(), kHomingCycleRun, true, true, {}});
}

void forget_homing_cycle(Controller& c) {
    for (InFlightLine& line : c.in_flight_replies) {
        if (is_homing_cycle(line)) line.run = 0;
    }
}

void send_realtime(Controller& c, RealtimeKind kind, std::uint8_t step) {
    std::uint8_t byte = 0;
    switch (kind) {
    case RealtimeKind::StatusReport: byte = 0x3F; break;
    case RealtimeKind::FeedHold: byte = 0x21; break;
    case RealtimeKind::CycleStart: byte = 0x7E; break;
    case RealtimeKind::SoftReset: byte = 0x18; break;
    case RealtimeKind::JogCancel: byte = 0x85; break;
    // A step outside its kind's range would be another real-time command
    // altogether (0x90 + 16 is a spindle override), so it sends nothing.
    case RealtimeKind::FeedOverride:
        if (step >= 16) return;
        byte = static_cast<std::uint8_t>(0x90 + step);
        break;
    case RealtimeKind::SpindleOverride:
        if (step >= 7) return;
        byte = static_cast<std::uint8_t>(0x99 + step);
        break;
    case RealtimeKind::RapidOverride:
        if (step >= 3) return;
        byte = static_cast<std::uint8_t>(0x95 + step);
        break;
    default: return;
    }
    write_bytes(c, std::vector<std::uint8_t>{byte});
}

void pause_workflow(Controller& c, std::optional<HoldReason> reason) {
    if (c.workflow != WorkflowState::Running) return;
    c.workflow = WorkflowState::Paused;
    push_event(c, event::WorkflowChanged{WorkflowState::Paused});
    push_event(c, event::HoldReasonChanged{reason});
    if (reason && (reason->data == "M0" || reason->data == "M1" || reason->data == "M6")) {
        push_event(c, event::ProgramPaused{reason->data, reason->msg, reason->err});
    }
    if (!c.sender.hold_reason) c.sender.hold_reason = reason ? std::move(*reason) : HoldReason{};
    publish_run_progress(c);
}

void pause_for_stop(Controller& c, bool from_feeder, HoldReason reason) {
    if (from_feeder) {
        feeder_hold(c.feeder, std::move(reason));
        return;
    }
    // The machine still runs the lines before it: nothing more is streamed,
    // and the pause (its notice, a tool change's hold) waits for the machine.
    const bool machine_pause = reason.data == "M0" || reason.data == "M1" || reason.data == "M6";
    if (machine_pause && c.workflow == WorkflowState::Running && c.path.active && !c.sender.hold_reason) {
        c.sender.hold_reason = reason;
        c.sender.hold_ahead = true;
        c.pending_pause = std::pair{std::move(reason), c.sender.sent + 1};
        return;
    }
    echo(c, "gcode:pause");
    pause_workflow(c, std::move(reason));
}

void finish_probing(Controller& c, std::optional<std::string> message) {
    if (!c.probing) return;
    ProbingSequence sequence = std::move(*c.probing);
    c.probing.reset();
    push_event(c, event::ProbingFinished{std::move(message), std::move(sequence.positions), sequence.reply});
}

void Controller::link_started(Now now) {
    active_ = true;
    // A reset written on the link before is no cause of what this one hears.
    own_reset_sent = false;
    deadlines.own_reset.reset();
    stop_sender(*this);
    if (sender.loaded()) controller_handle(*this, command::UnloadProgram{}, now);
}

void Controller::link_ended(std::string why) {
    finish_probing(*this, std::move(why));
    active_ = false;
    ready_seen_ = false;
    initial_queries_sent_ = false;
    deadlines.hold_check.reset();
    deadlines.jog_check.reset();
}

bool machine_may_hold_lines(const Controller& c) {
    if (c.sender.sent > c.sender.received) return true;
    if (c.settling && c.settling->unanswered > 0) return true;
    const bool fed_unanswered = std::ranges::any_of(c.in_flight_replies, [](const InFlightLine& line) {
        return !line.own_query || is_homing_cycle(line);
    });
    return fed_unanswered || c.poll.answered_since_report;
}

bool machine_holds_stopped_run(const Controller& c) {
    if (c.workflow != WorkflowState::Idle) return false;
    const std::string& state = c.machine.status.state;
    const bool held = state == "Hold" || state == "Door" || state == "Run" || state == "Jog";
    return (c.settling && c.settling->unanswered > 0) || (c.deadlines.hold_check.has_value() && held);
}

void stop_and_reset(Controller& c) {
    stop_sender(c, SenderStop::Halt);
    halt_settling_stop(c, false);
    forget_homing_cycle(c);
    feeder_reset(c, "Stopped.");
    finish_probing(c, std::string("Stopped."));
    write_bytes(c, std::vector<std::uint8_t>{0x18});
}

void send_reply(Controller& c, ReplyTo reply, std::optional<std::string> error) {
    if (!reply.wanted) return;
    push_event(c, event::Reply{reply.id, std::move(error)});
}

void on_controller_ready(Controller& c) {
    if (c.ready_seen_) return;
    c.ready_seen_ = true;
    PollState& poll = c.poll;
    poll.status_sent_at.reset();
    poll.status_outstanding = false;
    poll.parser_sent_at.reset();
    poll.parser_outstanding = false;
    poll.swallow_next_ok = false;
    poll.parser_checked_at.reset();
    poll.client_status_query = false;
    poll.client_parser_query = false;
    poll.not_ready_poll_at.reset();
    poll.program_finished = false;
    poll.program_finished_at = 0;
    push_event(c, event::Ready{});
    if (c.initial_queries_sent_) return;
    c.initial_queries_sent_ = true;
    for (const std::string& line : settings_query_lines()) send_own_query(c, line);
}

namespace {

// A refused program line holds the run, whether it ran or was paused, until
// the operator goes on or stops: the controller runs the lines planned around
// it, and without the hold their answers would end the run as completed. The
// first refusal is the hold's reason, ahead of a hold of the program's own
// (its final "%wait"), and is told as a pause of its own. Every refusal is
// told as a refused line, so that the run can say what it skipped; on grblHAL
// the lines refused behind a refused one are kept to be sent again instead.
void hold_for_refused_line(Controller& c, const std::string& error, std::optional<std::uint32_t> code) {
    Sender& sender = c.sender;
    if (!sender.loaded()) {
        pause_workflow(c, HoldReason{"", error, true});
        return;
    }
    // The answer is the oldest unacknowledged line's.
    RefusedLine refused{sender_status(sender).received + 1, sender.received + 1, std::string(), code, error};
    if (!sender.in_flight_lines.empty()) {
        const auto& [position, text] = sender.in_flight_lines.front();
        refused.line = sender_program_line(sender, position);
        refused.position = position;
        refused.text = text;
    }
    const std::uint64_t line = refused.line;
    const std::uint64_t position = refused.position;
    if (c.family == FirmwareFamily::grblHAL) {
        if (sender.controller_error_state) {
            sender.blocked_lines.push_back(std::move(refused));
            return;
        }
        sender.controller_error_state = true;
    }
    push_event(c, event::LineRefused{std::move(refused)});
    if (sender.hold_reason && sender.hold_reason->err) return;
    HoldReason reason{"", "Line " + std::to_string(line) + ": " + error, true};
    sender.hold_reason = reason;
    c.refused_hold_position = position;
    // The machine still runs the lines before the refused one (grblHAL and
    // FluidNC refuse a line as soon as they read it): nothing more is
    // streamed, and the pause is told once the machine has run them out, as
    // a program's own pause is.
    if (c.workflow == WorkflowState::Running && c.path.active && !c.pending_pause) {
        sender.hold_ahead = true;
        c.pending_pause = std::pair{std::move(reason), position};
        pause_when_reached(c);
        return;
    }
    if (c.workflow == WorkflowState::Running) {
        pause_workflow(c, reason);
    } else {
        push_event(c, event::HoldReasonChanged{reason});
        publish_run_progress(c);
    }
    push_event(c, event::ProgramPaused{reason.data, reason.msg, reason.err});
}

// An "ok" ends grblHAL's error state: the lines it refused before are behind
// one that ran, so sending them again would run them out of order; they
// count as refused.
void count_blocked_lines_as_refused(Controller& c) {
    Sender& sender = c.sender;
    sender.controller_error_state = false;
    for (RefusedLine& refused : sender.blocked_lines) push_event(c, event::LineRefused{std::move(refused)});
    sender.blocked_lines.clear();
}

// An acknowledgement of a streamed program line.
void acknowledge_sender_line(Controller& c, std::uint64_t now_unix_ms, bool refused) {
    Sender& sender = c.sender;
    if (!refused && sender.controller_error_state) count_blocked_lines_as_refused(c);
    if (c.workflow == WorkflowState::Running && sender.hold_reason && !c.pending_pause &&
        sender.received + 1 >= sender.sent) {
        sender.hold_reason.reset();
    }
    if (sender.loaded() && sender.received < sender.sent) ++sender.received;
    if (!sender.in_flight_lines.empty()) sender.in_flight_lines.pop_front();
    // A refused line never ran: its answer tells nothing of the motion
    // before it, even where it would have waited for it (a refused dwell).
    if (refused) {
        for (PathStep& step : c.path.steps) {
            if (step.position == sender.received) step.waits = false;
        }
    }
    path_acknowledged(c.path, sender.received);
    pause_when_reached(c);
    c.flow_control->pop_oldest();
    sender_pump(c, now_unix_ms);
}

// While a run waits for the machine to reach its pause, a tool change's
// lines may be fed behind the program's: their answers are the feeder's.
bool running_sender_owns(const Controller& c) {
    if (c.workflow != WorkflowState::Running) return false;
    return !c.pending_pause || c.sender.sent > c.sender.received;
}

// The answer to "$H" ends the cycle: "ok" homed, an error did not.
void end_homing_cycle(Controller& c, bool homed) {
    // An alarm or the status reports may have ended it already; what they
    // found stands.
    if (!c.homing.homing) return;
    c.homing.homing = false;
    if (homed) c.homing.homed = true;
    // The cycle is over: the "Home" of the last report before the answer
    // must not make the next report ("Run" of a line queued behind) look like
    // a cycle cut short.
    if (c.homing.last_state == "Home") c.homing.last_state.clear();
    push_event(c, event::HomingChanged{c.homing.homing, c.homing.homed});
}

}  // namespace

void acknowledge_reply(Controller& c, std::optional<std::string> error, std::uint64_t now_unix_ms,
                       std::optional<std::uint32_t> code) {
    if (!c.dropped_fed_lines.empty() && c.dropped_fed_lines.front() == 0) {
        c.dropped_fed_lines.pop_front();
        c.poll.answered_since_report = true;
        return;
    }
    for (std::uint64_t& ahead : c.dropped_fed_lines) {
        if (ahead > 0) --ahead;
    }
    // While the controller's own query waits, the first answer is taken as
    // its own: fed lines wait behind it, and a stream's count stays whole.
    if (!c.in_flight_replies.empty() && c.in_flight_replies.front().own_query) {
        const bool homing_answer = is_homing_cycle(c.in_flight_replies.front());
        c.in_flight_replies.pop_front();
        if (homing_answer) end_homing_cycle(c, !error);
        feeder_pump(c);
        return;
    }
    c.poll.answered_since_report = true;
    // The answers to the lines a stop without force left in the machine:
    // they are the stopped run's, never a fed line's.
    if (c.settling && c.settling->unanswered > 0 && c.workflow == WorkflowState::Idle) {
        --c.settling->unanswered;
        ++c.settling->received;
        c.flow_control->pop_oldest();
        path_acknowledged(c.path, c.settling->received);
        return;
    }
    if (!error) {
        bool sender_owns = running_sender_owns(c) ||
                           (c.workflow == WorkflowState::Paused && c.sender.sent > c.sender.received);
        if (sender_owns) {
            acknowledge_sender_line(c, now_unix_ms, false);
            return;
        }
        finish_pending_reply(c, std::nullopt);
        feeder_pump(c);
        return;
    }
    // A program line still in flight when the run was paused can fail too;
    // its answer is the sender's like an "ok", or the run would wait for it
    // for ever and never complete.
    if (running_sender_owns(c) ||
        (c.workflow == WorkflowState::Paused && c.sender.sent > c.sender.received)) {
        hold_for_refused_line(c, *error, code);
        acknowledge_sender_line(c, now_unix_ms, true);
        return;
    }
    finish_pending_reply(c, *error);
    if (c.probing) {
        feeder_reset(c, *error);
        finish_probing(c, *error);
    }
    feeder_pump(c);
}

std::optional<std::uint64_t> run_due_deadlines(Controller& c, std::uint64_t now) {
    Deadlines& d = c.deadlines;
    if (d.hold_check && now >= *d.hold_check) {
        d.hold_check.reset();
        // Held by the door, the machine keeps what it planned as in a hold.
        const std::string& state = c.machine.status.state;
        if (state == "Hold" || state == "Door") write_bytes(c, std::vector<std::uint8_t>{0x18});
    }
    if (d.jog_check && now >= *d.jog_check) {
        d.jog_check.reset();
        if (c.machine.status.state == "Jog") stop_and_reset(c);
    }
    if (d.unlock_window && now >= *d.unlock_window) d.unlock_window.reset();
    // A halted machine that never says where it came to rest leaves the
    // line where it was last seen.
    if (c.settling && c.settling->how == SenderStop::Halt && !d.stop_settle) d.stop_settle = now + kHaltSettleMs;
    if (d.stop_settle && now >= *d.stop_settle) {
        d.stop_settle.reset();
        settle_stop(c);
    }
    if (!c.settling) d.stop_settle.reset();
    if (c.own_reset_sent && !d.own_reset) d.own_reset = now + kOwnResetGreetingMs;
    if (d.own_reset && now >= *d.own_reset) {
        d.own_reset.reset();
        c.own_reset_sent = false;
    }
    std::optional<std::uint64_t> earliest;
    for (const auto& deadline : {d.hold_check, d.jog_check, d.unlock_window, d.stop_settle, d.own_reset}) {
        if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    return earliest;
}

void on_greeting(Controller& c, std::uint64_t now) {
    const bool own_reset = std::exchange(c.own_reset_sent, false);
    c.deadlines.own_reset.reset();
    if (!own_reset) on_own_restart(c);
    // A reset the controller did not hear from us (a raw 0x18, a reset
    // button) leaves the fed line in flight unanswered for ever; without
    // forgetting it the feeder would wait for it.
    halt_settling_stop(c, true);
    forget_unanswered_lines(c, "The controller restarted before it answered.");
    // Lines queued for the machine as it was before the restart (its
    // position, its offsets, its unlock) must not run on the machine as it
    // is now.
    if (!c.feeder.queue.empty() || c.feeder.hold_reason) feeder_reset(c, kControllerRestarted);
    if (c.deadlines.unlock_window && now < *c.deadlines.unlock_window) {
        c.deadlines.unlock_window.reset();
        run_machine_command(c, MachineCommand::of(MachineCommandKind::Unlock), ReplyTo{});
    }
    on_controller_ready(c);
}

void stop_lost_run(Controller& c) { stop_sender(c, SenderStop::Lost); }

void on_own_restart(Controller& c) {
    // Its motors stopped wherever they were and its position starts again
    // from nothing: a homing is undone, and what it held of a run is gone.
    if (c.homing.homing || c.homing.homed) {
        c.homing.homing = false;
        c.homing.homed = false;
        push_event(c, event::HomingChanged{false, false});
    }
    const bool running = c.workflow != WorkflowState::Idle;
    push_event(c, event::ControllerRestarted{running, !c.ready_seen()});
    if (running) stop_lost_run(c);
}

void write_lines(Controller& c, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) write_bytes(c, line + "\n");
}

}  // namespace cnc::controller
