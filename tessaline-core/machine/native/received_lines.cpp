#include "machine/native/received_lines.hpp"

#include "machine/saturating_count.hpp"
#include "utf8_text.hpp"

#include <cnc/controller/dialect/grbl/firmware.hpp>
#include <cnc/controller/own_queries.hpp>
#include <cnc/gcode/js.hpp>
#include <cnc/gcode/unicode_text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::machine {

namespace cc = cnc::controller;

void ReceivedLines::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> ReceivedLines::next_line() {
    std::string_view rest(buffer_);
    rest.remove_prefix(start_);
    std::size_t end = rest.substr(0, kLongestLine).find('\n');
    std::size_t taken;
    if (end != std::string_view::npos) {
        taken = end + 1;
    } else if (rest.size() >= kLongestLine) {
        taken = kLongestLine;
        cut_ = true;
    } else {
        return std::nullopt;
    }
    std::string line = to_valid_utf8(rest.substr(0, taken));
    start_ += taken;
    line.resize(cnc::gcode::trim_unicode_white_space_end(line).size());
    return line;
}

namespace {

void queue_homing(cc::Controller& c) {
    cc::push_event(c, cc::event::HomingChanged{c.homing.homing, c.homing.homed});
}

void on_error(cc::Controller& c, const cc::ErrorLine& error, const std::string& text, std::uint64_t unix_ms) {
    const std::size_t reported_at = c.events.size();
    const std::size_t held_back = c.sender.blocked_lines.size();
    if (c.homing.homing && c.machine.status.state != "Home") {
        c.homing.homing = false;
        queue_homing(c);
    }
    cc::note_own_query_refusal(c, error.code);
    // The sender or the feeder owns the answer, whatever state the run is in.
    cc::acknowledge_reply(c, cc::error_description(error, text), unix_ms, error.code);
    // A line grblHAL refused only because it follows a refused one is held
    // back to be sent again: its error is the first line's once more, not a
    // refusal of its own, and told once is enough.
    if (c.sender.blocked_lines.size() > held_back) return;
    c.events.insert(c.events.begin() + static_cast<std::ptrdiff_t>(reported_at),
                    cc::event::ErrorReported{error.code, cc::error_message(error, text)});
}

void on_alarm(cc::Controller& c, const cc::AlarmLine& alarm, const std::string& text) {
    std::string shown = cc::alarm_message(c.family, alarm, text);
    cc::push_event(c, cc::event::AlarmReported{alarm.code, shown});
    const std::string description = cc::alarm_description(c.family, alarm, text);
    cc::finish_probing(c, description);
    // The firmware writes nothing in alarm until it is unlocked: lines left
    // queued would all go out at the unlock, meant for a machine that has
    // since lost or changed its position.
    cc::feeder_reset(c, description);
    if (c.homing.homing || c.homing.homed) {
        c.homing.homing = false;
        c.homing.homed = false;
        queue_homing(c);
    }
    if (c.workflow == cc::WorkflowState::Idle) {
        cc::halt_settling_stop(c, true);
        return;
    }
    const std::size_t before = c.events.size();
    cc::push_event(c, cc::event::RunAlarmed{alarm.code, shown});
    // The firmware has dropped whatever it held and waits for an unlock or a
    // reset: the run is over, and nothing it sent will be answered any more.
    // Its line is where the next report finds the machine at rest.
    cc::stop_sender(c, cc::SenderStop::Halt);
    if (c.settling) {
        auto alarmed = std::move(c.events[before]);
        c.events.erase(c.events.begin() + static_cast<std::ptrdiff_t>(before));
        c.settling->deferred.insert(c.settling->deferred.begin(), std::move(alarmed));
        cc::halt_settling_stop(c, true);
    }
}

void on_status(cc::Controller& c, const cc::StatusReport& received) {
    // Ready without a greeting: the controller's receive buffer may hold the
    // start of a line from a link that was lost.
    if (!c.ready_seen() && !c.initial_queries_sent()) cc::end_partial_line(c);
    cc::on_controller_ready(c);
    cc::repeat_refused_queries(c);
    c.poll.status_outstanding = false;
    c.poll.answered_since_report = false;
    if (cc::track_homing(c.homing, c.machine.status.state)) queue_homing(c);
    if (received.planner_blocks && *received.planner_blocks > c.planner_size_estimate) {
        c.planner_size_estimate = *received.planner_blocks;
    }
    if (received.rx_bytes && *received.rx_bytes > 0 && c.workflow == cc::WorkflowState::Idle) {
        c.flow_control->on_rx_buffer_report(saturating_count(*received.rx_bytes));
    }
    if (received.homed && *received.homed != c.homing.homed) {
        c.homing.homed = *received.homed;
        queue_homing(c);
    }
    cc::follow_machine_path(c);
}

void on_options(cc::Controller& c, std::string_view text) {
    // "V,15,128": the second field is the planner's size, the third the
    // receive buffer's.
    std::size_t first = text.find(',');
    if (first == std::string_view::npos) return;
    std::size_t second = text.find(',', first + 1);
    if (second == std::string_view::npos) return;
    auto blocks = cnc::gcode::parse_number_strict(text.substr(first + 1, second - first - 1));
    if (blocks && *blocks >= 1 && *blocks <= 100000) c.planner_blocks_option = static_cast<std::uint64_t>(*blocks);
    std::string_view field = text.substr(second + 1);
    field = field.substr(0, field.find(','));
    auto size = cnc::gcode::parse_number_strict(field);
    if (!size || !(*size > 0) || c.workflow != cc::WorkflowState::Idle) return;
    c.flow_control->on_rx_buffer_report(saturating_count(*size));
}

}  // namespace

void handle_received_line(cc::Controller& c, const std::string& text, cc::Now now) {
    cc::GrblLine line = cc::parse_grbl_line(text);
    cc::detect_firmware_family(c.family, line);
    cc::apply_reply_line(c.machine, line);
    cc::push_event(c, cc::event::LineReceived{text, line});

    switch (cc::grbl_line_kind(line)) {
    case cc::GrblLineKind::Ok:
        // The "ok" that ends the answer to the thread's own "$G".
        if (c.poll.swallow_next_ok) {
            c.poll.swallow_next_ok = false;
            return;
        }
        cc::acknowledge_reply(c, std::nullopt, now.unix_ms);
        return;
    case cc::GrblLineKind::Error: on_error(c, std::get<cc::ErrorLine>(line), text, now.unix_ms); return;
    case cc::GrblLineKind::Alarm: on_alarm(c, std::get<cc::AlarmLine>(line), text); return;
    case cc::GrblLineKind::Status: on_status(c, *std::get<cc::StatusLine>(line).report); return;
    case cc::GrblLineKind::ParserState:
        c.poll.parser_outstanding = false;
        c.poll.swallow_next_ok = true;
        return;
    case cc::GrblLineKind::Parameters: {
        const auto& parameters = std::get<cc::ParametersLine>(line);
        if (parameters.name != "PRB" || !c.probing) return;
        if (auto point = cc::probe_point(parameters.value)) c.probing->positions.push_back(*point);
        return;
    }
    case cc::GrblLineKind::Welcome:
        // A restarted controller: inside the reset's grace it is unlocked,
        // and whatever was asked before the restart is answered by no one.
        cc::on_greeting(c, now.monotonic_ms);
        c.deadlines.unlock_window.reset();
        c.poll.status_outstanding = false;
        c.poll.parser_outstanding = false;
        c.poll.swallow_next_ok = false;
        return;
    case cc::GrblLineKind::Options: on_options(c, std::get<cc::OptionsLine>(line).text); return;
    case cc::GrblLineKind::Other:
        // A report noise made unreadable still answers the "?": the next one
        // is asked at the next tick, not after the wait for a lost one.
        if (text.starts_with('<')) c.poll.status_outstanding = false;
        return;
    default: return;
    }
}

}  // namespace tessaline::machine
