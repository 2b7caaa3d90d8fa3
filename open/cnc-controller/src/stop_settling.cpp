#include "cnc/controller/stop_settling.hpp"

#include "cnc/controller/controller.hpp"
#include "cnc/controller/settings_map.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <cmath>

namespace cnc::controller {

namespace {

constexpr std::uint64_t kDefaultPlannerLines = 15;
// Step segments a firmware buffers (Grbl 6, grblHAL 10), each of which may
// be the tail of a block the planner has already freed.
constexpr std::uint64_t kGrblSegmentBlocks = 6;
constexpr std::uint64_t kDeepPlannerLines = 128;
constexpr std::uint64_t kGrblHalSegmentBlocks = 10;
constexpr double kMillimetresPerInch = 25.4;

}  // namespace

std::uint64_t planner_lines_estimate(const Controller& c) {
    const auto& blocks = c.machine.status.planner_blocks;
    if (blocks && std::isfinite(*blocks) && c.planner_size_estimate > 0) {
        double in_use = c.planner_size_estimate - *blocks;
        if (!(in_use > 0)) return 0;
        return static_cast<std::uint64_t>(in_use);
    }
    return kDefaultPlannerLines;
}

namespace {

// A start block's lines stand for the line they start: the run stopped
// before reaching it, and goes on from it.
std::uint64_t stop_program_line(const Sender& sender, std::uint64_t position) {
    const std::uint64_t line = sender_program_line(sender, position);
    return sender.active_block ? std::max(line, sender.active_block->start_line) : line;
}

}  // namespace

std::uint64_t machine_look_back(const Controller& c) {
    // Unknown, a planner is taken as deep as the family's deepest: grblHAL's
    // is set when it is built, up to 100 blocks and more.
    std::uint64_t planner = c.family == FirmwareFamily::Grbl ? kDefaultPlannerLines : kDeepPlannerLines;
    if (c.planner_size_estimate >= 1 && std::isfinite(c.planner_size_estimate)) {
        planner = static_cast<std::uint64_t>(c.planner_size_estimate);
    } else if (c.planner_blocks_option > 0) {
        planner = c.planner_blocks_option;
    }
    planner = std::max(planner, c.planner_blocks_option);
    if (c.family != FirmwareFamily::Grbl && c.planner_blocks_option == 0) planner = std::max(planner, kDeepPlannerLines);
    return planner + (c.family == FirmwareFamily::Grbl ? kGrblSegmentBlocks : kGrblHalSegmentBlocks);
}

namespace {

// The reported work position in millimetres, each axis when it reads.
AxisValues reported_work_position(const Controller& c) {
    AxisValues values;
    const auto& position = c.machine.status.work_position;
    if (!position) return values;
    auto inches = setting_value(c.machine.settings, "$13");
    const double scale = inches && gcode::trim_unicode_white_space(*inches) == "1" ? kMillimetresPerInch : 1.0;
    for (std::size_t i = 0; i < 3 && i < position->size(); ++i) {
        auto number = gcode::parse_number_strict((*position)[i]);
        if (number && std::isfinite(*number)) values[i] = *number * scale;
    }
    return values;
}

gcode::ModalState reported_modal_state(const Controller& c) {
    gcode::ModalState modal;
    const auto& parser = c.machine.parser_state;
    auto first = [&](std::string_view group) -> std::string {
        auto words = parser_state_words(parser, group);
        return words && !words->empty() ? words->front() : std::string();
    };
    const std::string wcs = first("wcs");
    if (!wcs.empty() && (wcs[0] == 'G' || wcs[0] == 'g')) {
        if (auto number = gcode::parse_number_strict(std::string_view(wcs).substr(1))) modal.wcs = gcode::word_code(*number);
    }
    if (!modal.wcs) modal.wcs = 540;
    modal.inches = first("units") == "G20";
    modal.incremental = first("distance") == "G91";
    const std::string plane = first("plane");
    if (plane == "G18") modal.plane = gcode::Plane::ZX;
    if (plane == "G19") modal.plane = gcode::Plane::YZ;
    const std::string motion = first("motion");
    if (motion == "G1") modal.motion = gcode::MotionKind::G1, modal.motion_code = 10;
    if (motion == "G2") modal.motion = gcode::MotionKind::G2, modal.motion_code = 20;
    if (motion == "G3") modal.motion = gcode::MotionKind::G3, modal.motion_code = 30;
    return modal;
}

}  // namespace

void pause_when_reached(Controller& c) {
    if (!c.pending_pause) return;
    if (c.workflow != WorkflowState::Running || !c.path.active) {
        c.pending_pause.reset();
        c.sender.hold_ahead = false;
        return;
    }
    if (c.path.executing < c.pending_pause->second) return;
    HoldReason reason = std::move(c.pending_pause->first);
    c.pending_pause.reset();
    c.sender.hold_ahead = false;
    if (reason.err) {
        // A refused line's pause, told as its own once the machine got there.
        pause_workflow(c, reason);
        push_event(c, event::ProgramPaused{reason.data, reason.msg, reason.err});
        return;
    }
    echo(c, "gcode:pause");
    pause_workflow(c, std::move(reason));
}

void begin_machine_path(Controller& c) {
    c.refused_hold_position = 0;
    c.pending_pause.reset();
    c.sender.hold_ahead = false;
    if (c.settling) settle_stop(c);
    path_begin(c.path, reported_work_position(c), reported_modal_state(c), c.sender.sent + 1);
}

namespace {


std::uint64_t settled_program_line(const StopSettling& settling, std::uint64_t position) {
    const std::uint64_t s = settling.block_start;
    const std::uint64_t k = settling.block_lines;
    if (s == 0 || position < s) return position;
    return std::max(s, position > k ? position - k : 0);
}

// The first line not finished, as a program line; 0 once every line ran.
std::uint64_t settling_stop_line(const Controller& c) {
    const StopSettling& settling = *c.settling;
    const std::uint64_t executing = std::min(
        std::max(path_bound(c.path, settling.received, machine_look_back(c)), c.path.executing), settling.never_past);
    if (executing > settling.total_lines) return 0;
    return settled_program_line(settling, executing);
}

bool machine_at_rest(const StatusReport& status) {
    const std::string& state = status.state;
    return state == "Idle" || state == "Alarm" || state == "Door" || state == "Sleep" ||
           (state == "Hold" && status.sub_state == 0);
}

}  // namespace

void follow_machine_path(Controller& c) {
    // An open safety door holds the run whatever the sender holds for.
    c.sender.machine_door = c.machine.status.state == "Door" && c.workflow != WorkflowState::Idle;
    if (!c.path.active) return;
    PathReport report;
    report.state = c.machine.status.state;
    report.position = [&]() -> std::optional<gcode::Vec3> {
        auto values = reported_work_position(c);
        if (!values[0] || !values[1] || !values[2]) return std::nullopt;
        return gcode::Vec3{*values[0], *values[1], *values[2]};
    }();
    report.sent = c.settling ? c.settling->sent : c.sender.sent;
    report.received = c.settling ? c.settling->received : c.sender.received;
    // Idle after a halt is no sign that the machine ran what it held: its
    // reset or alarm dropped it.
    if (c.settling && report.state == "Idle" &&
        (c.settling->unanswered > 0 || (c.settling->how == SenderStop::Halt && c.settling->halt_seen))) {
        report.state = "Hold";
    }
    report.look_back = machine_look_back(c);
    path_on_status(c.path, report);
    c.sender.machine_held = c.machine.status.state == "Hold" || c.machine.status.state == "Door";
    pause_when_reached(c);
    if (!c.settling) return;
    c.sender.stopped_line = settling_stop_line(c);
    const StopSettling& settling = *c.settling;
    const bool settled = settling.how == SenderStop::RunOut
                             ? settling.unanswered == 0 && c.machine.status.state == "Idle"
                             : settling.halt_seen && machine_at_rest(c.machine.status);
    if (settled) settle_stop(c);
}

void settle_stop(Controller& c) {
    if (!c.settling) return;
    StopSettling settling = std::move(*c.settling);
    if (c.sender.loaded()) c.sender.stopped_line = settling_stop_line(c);
    c.settling.reset();
    c.deadlines.stop_settle.reset();
    path_end(c.path);
    for (auto& event : settling.deferred) push_event(c, std::move(event));
}

void halt_settling_stop(Controller& c, bool seen) {
    if (!c.settling) return;
    StopSettling& settling = *c.settling;
    settling.how = SenderStop::Halt;
    // The reset or the alarm dropped what the machine had not read.
    if (settling.unanswered > 0) c.flow_control->clear();
    settling.unanswered = 0;
    settling.halt_seen = settling.halt_seen || seen;
}

std::uint64_t executing_program_line(const Controller& c) {
    if (c.settling) {
        const std::uint64_t line = settling_stop_line(c);
        return line == 0 ? settled_program_line(*c.settling, c.settling->total_lines) : line;
    }
    if (!c.path.active || !c.sender.loaded() || c.sender.sent <= sender_position_before_run(c.sender)) return 0;
    const std::uint64_t total = sender_total_lines(c.sender);
    const std::uint64_t bound = std::max(path_bound(c.path, c.sender.received, machine_look_back(c)), c.path.executing);
    const std::uint64_t position = std::min(bound, total);
    return stop_program_line(c.sender, position);
}

void stop_sender(Controller& c, SenderStop how) {
    if (c.workflow == WorkflowState::Idle) return;
    c.pending_pause.reset();
    c.sender.hold_ahead = false;
    c.workflow = WorkflowState::Idle;
    push_event(c, event::WorkflowChanged{WorkflowState::Idle});
    const std::uint64_t back = planner_lines_estimate(c);
    bool settles = false;
    if (c.sender.loaded()) {
        // The first line the machine has not finished; none once it has run
        // every line. The last report was placed on the path when it came,
        // with the counts of then: placed again with today's, an Idle read
        // during a dwell would vouch for the lines answered in the burst
        // after it, which the machine has only begun to run.
        Sender& sender = c.sender;
        const std::uint64_t total = sender_total_lines(sender);
        const bool ran = sender.sent > sender_position_before_run(sender);
        // Lines refused only because of an earlier refusal never ran.
        std::uint64_t never_past = sender.blocked_lines.empty() ? UINT64_MAX : sender.blocked_lines.front().position;
        // A run held by a refused line stops there: the machine never ran it.
        if (sender.hold_reason && sender.hold_reason->err && c.refused_hold_position > 0) {
            never_past = std::min(never_past, c.refused_hold_position);
        }
        const std::uint64_t executing =
            std::min(std::max(path_bound(c.path, sender.received, machine_look_back(c)), c.path.executing), never_past);
        const std::uint64_t stopped = ran && c.path.active && executing <= total ? stop_program_line(sender, executing) : 0;
        // Lines the machine may still run: the run is over for the sender,
        // and its line is taken where the machine comes to rest.
        settles = how != SenderStop::Now && how != SenderStop::Lost && ran && c.path.active && executing <= sender.sent;
        if (settles) {
            StopSettling settling;
            settling.how = how;
            settling.sent = sender.sent;
            settling.received = sender.received;
            settling.unanswered = how == SenderStop::RunOut ? sender.sent - sender.received : 0;
            settling.total_lines = total;
            settling.never_past = never_past;
            if (sender.active_block) {
                settling.block_start = sender.active_block->start_line;
                settling.block_lines = sender.active_block->lines.size();
            }
            c.settling = std::move(settling);
        }
        const bool error_state = sender.controller_error_state;
        sender_stop(sender, back);
        sender.stopped_line = stopped;
        // Lines a run-out leaves unanswered still fill the machine's receive
        // buffer: their bytes stay counted until they are answered.
        if (!c.settling || c.settling->unanswered == 0) c.flow_control->clear();
        // Left in its error state, grblHAL would refuse the next run's lines.
        if (error_state) send_own_query(c, "");
    }
    if (!settles) {
        path_end(c.path);
        push_event(c, event::ProgramStopped{});
        return;
    }
    c.settling->deferred.emplace_back(event::ProgramStopped{});
}

}  // namespace cnc::controller
