#include "cnc/controller/controller.hpp"

#include "cnc/gcode/unicode_text.hpp"

namespace cnc::controller {

namespace {

// A program line as the controller is to receive it. The context is only
// refreshed for lines that can read it (an expression or a "%" line): an
// ordinary line sees nothing of it, and refreshing it costs far more than
// the line itself.
std::expected<std::string, std::string> expand_program_line(Controller& c, std::string_view line) {
    std::string_view trimmed = gcode::trim_unicode_white_space(line);
    const bool reads_context = trimmed.find('[') != std::string_view::npos || (!trimmed.empty() && trimmed[0] == '%');
    gcode::ExpressionContext context = std::move(c.sender_context);
    if (reads_context) build_macro_context(c, context);
    auto text = expand_macro_line(c, trimmed, false, context);
    if (reads_context) {
        const gcode::Value* global = gcode::context_get(context, "global");
        if (global && global->is_object()) c.global_store = global->as_object();
    }
    c.sender_context = std::move(context);
    return text;
}

void hold_with_error(Controller& c, std::string message) {
    HoldReason reason{"", std::move(message), true};
    pause_workflow(c, reason);
    sender_hold(c.sender, std::move(reason));
}

// The run goes on while grblHAL is in its error state (it refuses every
// G-code line after a refused one): an empty line ends it without running
// anything, and the stream starts again at the first line it refused only
// because of the earlier refusal.
void leave_controller_error_state(Controller& c) {
    Sender& sender = c.sender;
    sender.controller_error_state = false;
    send_own_query(c, "");
    if (sender.blocked_lines.empty()) return;
    const std::uint64_t from = sender.blocked_lines.front().position;
    sender.blocked_lines.clear();
    sender.sent = sender.received = from - 1;
    sender.pending_line.reset();
    std::erase_if(sender.motion_lines, [&](std::uint64_t position) { return position > sender.sent; });
    sender.finish_time = 0;
    c.poll.program_finished = false;
}

}  // namespace

void sender_pump(Controller& c, std::uint64_t now) {
    Sender& sender = c.sender;
    if (!sender.loaded()) return;
    if (!sender.hold_reason && (sender.controller_error_state || !sender.blocked_lines.empty())) {
        // The refusals still due belong to the same error state.
        if (sender.received < sender.sent) return;
        leave_controller_error_state(c);
    }
    const std::uint64_t total_lines = sender_total_lines(sender);
    if (sender_start_clock(sender, now)) c.poll.program_finished = false;
    sender_follow_clock(sender, run_clock_running(c), now);
    while (!sender.hold_reason && sender.sent < total_lines) {
        std::string text;
        if (sender.pending_line) {
            text = std::move(*sender.pending_line);
            sender.pending_line.reset();
        } else {
            auto line = sender_next_line(sender);
            if (!line) {
                std::string why = line.error().message.empty() ? "read error" : line.error().message;
                hold_with_error(c, "Cannot read the program: " + why);
                break;
            }
            auto expanded = expand_program_line(c, *line);
            if (!expanded) {
                hold_with_error(c, std::move(expanded.error()));
                break;
            }
            text = std::move(*expanded);
        }
        const std::uint64_t n = text.size();
        // A line that can never fit the window is sent once nothing else is
        // in flight: the controller then answers for itself, where waiting
        // would hold the run for ever without a word.
        if (n > 0 && !c.flow_control->can_send(n + 1) && c.flow_control->in_flight_bytes() > 0) {
            sender.pending_line = std::move(text);
            break;
        }
        sender_count_sent(sender);
        path_line_sent(c.path, sender.sent, text);
        if (n > 0) {
            c.flow_control->push(n + 1);
            sender.in_flight_lines.emplace_back(sender.sent, text);
            if (c.workflow != WorkflowState::Idle) {
                text += '\n';
                queue_output(c, text, WriteOrigin::Sender);
            }
        } else if (sender.received < sender.sent) {
            ++sender.received;
        }
    }
    if (sender_update_times(sender, now)) {
        c.poll.program_finished = true;
        c.poll.program_finished_at = 0;
        c.poll.finished_check_position.reset();
    }
}

bool run_clock_running(const Controller& c) {
    return c.workflow == WorkflowState::Running && !c.sender.machine_held;
}

void follow_run_clock(Controller& c, std::uint64_t now_unix_ms) {
    Sender& sender = c.sender;
    if (!sender.loaded() || c.workflow == WorkflowState::Idle) return;
    sender_follow_clock(sender, run_clock_running(c), now_unix_ms);
    // A second at a time: the answers of a streaming run publish it more
    // often anyway.
    if (sender.run_time >= sender.elapsed_time + 1000) sender.elapsed_time = sender.run_time;
}

}  // namespace cnc::controller
