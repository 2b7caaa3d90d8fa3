#include "machine/native/machine_stop.hpp"

#include "logging/logging.hpp"

#include <cnc/controller/commands.hpp>

namespace tessaline::machine {

namespace cc = cnc::controller;

namespace {

const Logger& stop_log() {
    static const auto log = log_target("tessaline_core::native::service");
    return log;
}

bool moving_or_held(const std::string& state) {
    return state == "Run" || state == "Jog" || state == "Hold" || state == "Home";
}

bool accessories_on(const cc::StatusReport& status) { return status.accessories && !status.accessories->empty(); }

}  // namespace

bool machine_needs_stop(const cc::Controller& c) {
    const auto& status = c.machine.status;
    if (status.state == "Alarm") return false;  // the firmware has stopped everything itself
    // An Idle report says nothing of lines still unanswered or answered
    // after it: a dwell or a spindle wait keeps them waiting.
    return c.workflow != cc::WorkflowState::Idle || moving_or_held(status.state) ||
           cc::spindle_running(c.machine.parser_state) || accessories_on(status) || cc::machine_may_hold_lines(c);
}

MachineStop begin_machine_stop(cc::Controller& c, std::string port, std::uint64_t now_ms) {
    MachineStop stop{std::move(port), now_ms + kStopHoldWaitMs, 0, false};
    // The firmware ignores a feed hold while it homes: only the reset ends the cycle.
    if (c.machine.status.state == "Home") {
        stop_log()->info("{} is homing: a soft reset ends the cycle before the port closes", stop.port);
        stop.settled = true;
        return stop;
    }
    stop_log()->info("holding the feed on {} before its port closes", stop.port);
    // Paused, the run sends no further line while the machine comes to rest,
    // and the answers to the lines already sent still count.
    cc::pause_workflow(c, std::nullopt);
    cc::send_realtime(c, cc::RealtimeKind::FeedHold, 0);
    stop.reports_before_hold = c.poll.status_outstanding ? 1 : 0;
    cc::queue_output(c, std::vector<std::uint8_t>{'?'}, cc::WriteOrigin::Controller);
    c.poll.status_outstanding = true;
    c.poll.status_sent_at = now_ms;
    return stop;
}

bool machine_stop_settled(MachineStop& stop, const cc::Controller& c) {
    if (stop.reports_before_hold > 0) {
        --stop.reports_before_hold;
        return false;
    }
    const auto& status = c.machine.status;
    return status.state == "Idle" || status.state == "Alarm" || (status.state == "Hold" && status.sub_state == 0);
}

void finish_machine_stop(cc::Controller& c, const MachineStop& stop, StopEnd end) {
    if (!stop.settled) {
        switch (end) {
            case StopEnd::Held:
                stop_log()->info("{} holds: soft reset, which stops the spindle and the coolant", stop.port);
                break;
            case StopEnd::WaitOver:
                stop_log()->warn("{} did not report a hold within {} s: soft reset all the same", stop.port,
                                 kStopHoldWaitMs / 1000);
                break;
            case StopEnd::CutShort:
                stop_log()->warn("the wait for {} to hold was cut short: soft reset", stop.port);
                break;
        }
    }
    // The stop's own hold check would only reset a second time.
    c.deadlines.hold_check.reset();
    cc::stop_and_reset(c);
    // The port closes next: the machine has held (or was given its time to),
    // so the run's line is where it was last seen, told now.
    cc::settle_stop(c);
}

}  // namespace tessaline::machine
