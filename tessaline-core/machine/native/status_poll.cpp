#include "machine/native/status_poll.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller_settings.hpp>

#include "logging/logging.hpp"

#include <memory>

namespace tessaline::machine {

namespace cc = cnc::controller;

namespace {

const Logger& jobs_log() {
    static const Logger log = log_target("tessaline_core::native::hub::jobs");
    return log;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

void queue_status_query(cc::Controller& c) { cc::queue_output(c, std::vector<std::uint8_t>{'?'}, cc::WriteOrigin::Controller); }

void publish_changes(cc::Controller& c) {
    auto feeder = cc::feeder_status(c.feeder);
    if (c.published_feeder != feeder) {
        c.published_feeder = feeder;
        cc::push_event(c, cc::event::FeederStatusChanged{std::make_shared<const cc::FeederSnapshot>(feeder)});
    }
    publish_sender_change(c);
    const auto& settings = c.machine.settings;
    if (c.published_settings != settings) {
        c.published_settings = settings;
        auto view = std::make_shared<cc::SettingsView>();
        view->settings = settings;
        view->capabilities = cc::derive_capabilities(settings, cc::kGrblSettingKeys, cc::destructive_commands());
        cc::push_event(c, cc::event::SettingsChanged{std::move(view)});
    }
}

void poll_ready(cc::Controller& c, cc::Now now) {
    cc::PollState& poll = c.poll;
    const std::uint64_t at = now.monotonic_ms;
    if (poll.status_outstanding && poll.status_sent_at && distance(at, *poll.status_sent_at) >= kStatusQueryLostMs) {
        poll.status_outstanding = false;
    }
    if (!poll.status_outstanding) {
        poll.status_outstanding = true;
        poll.status_sent_at = at;
        queue_status_query(c);
    }
    if (!poll.parser_checked_at || at - *poll.parser_checked_at >= kParserQueryIntervalMs) {
        poll.parser_checked_at = at;
        // A "$G" answer that never came blocks the next one only until the
        // machine has been seen idle long after it.
        if (c.workflow == cc::WorkflowState::Idle && c.machine.status.state == "Idle" && poll.parser_sent_at &&
            distance(at, *poll.parser_sent_at) >= kParserQueryLostMs) {
            poll.parser_outstanding = false;
            poll.swallow_next_ok = false;
        }
        // grblHAL answers a "$" line "error:8" unless it is Idle (or in an
        // alarm), and the line ends its error state: polled mid-run, the
        // answer would be taken for a program line's and the lines behind a
        // refused one would run.
        const auto& state = c.machine.status.state;
        const bool hal_busy = c.family == cc::FirmwareFamily::grblHAL &&
                              (c.workflow != cc::WorkflowState::Idle || (state != "Idle" && state != "Alarm"));
        if (!poll.parser_outstanding && !poll.swallow_next_ok && !hal_busy) {
            poll.parser_outstanding = true;
            poll.parser_sent_at = at;
            cc::queue_output(c, std::string_view("$G\n"), cc::WriteOrigin::Controller);
        }
    }
    cc::check_program_finished(c, now);
}

void poll_not_ready(cc::Controller& c, cc::Now now) {
    cc::PollState& poll = c.poll;
    if (!poll.not_ready_poll_at) {
        poll.not_ready_poll_at = now.monotonic_ms + kNotReadyPollMs;
    } else if (now.monotonic_ms >= *poll.not_ready_poll_at) {
        poll.not_ready_poll_at.reset();
        queue_status_query(c);
    }
}

}  // namespace

void clear_status_polling(cc::PollState& poll) {
    poll.status_sent_at.reset();
    poll.status_outstanding = false;
    poll.parser_checked_at.reset();
    poll.parser_sent_at.reset();
    poll.parser_outstanding = false;
    poll.swallow_next_ok = false;
    poll.not_ready_poll_at.reset();
}

void publish_sender_change(cc::Controller& c) {
    auto sender = cc::sender_status(c.sender);
    // The run's progress follows the line the machine executes, which moves
    // on after the last answer until the machine has run what it holds.
    const std::uint64_t executing = cc::executing_program_line(c);
    if (c.published_sender != sender || c.published_executing != executing) {
        c.published_sender = sender;
        c.published_executing = executing;
        cc::push_event(c, cc::event::SenderStatusChanged{std::make_shared<const cc::SenderSnapshot>(sender)});
        cc::publish_run_progress(c);
    }
}

void publish_state_change(cc::Controller& c, PublishedCopies& published, cc::Now now) {
    const auto& status = c.machine.status;
    const auto& parser_state = c.machine.parser_state;
    if (c.published_status == status && published.parser_state == parser_state) {
        published.state_due.reset();
        return;
    }
    // Quarter-second slots on the tick's own grid: reports that follow the
    // tick's "?" fall one in each, however late each is answered, so a slow
    // answer does not hold back every event after it.
    const std::uint64_t slot = now.monotonic_ms / kStatusTickMs;
    if (published.state_slot && *published.state_slot == slot) {
        published.state_due = (slot + 1) * kStatusTickMs;
        return;
    }
    c.published_status = status;
    published.parser_state = parser_state;
    published.state_slot = slot;
    published.state_due.reset();
    cc::push_event(c, cc::event::StateChanged{std::make_shared<const cc::MachineStateView>(
                          cc::MachineStateView{status, parser_state})});
}

void publish_held_state(cc::Controller& c, PublishedCopies& published, cc::Now now) {
    const std::uint64_t slot = now.monotonic_ms / kStatusTickMs;
    const bool report_coming = c.poll.status_outstanding && c.poll.status_sent_at &&
                               *c.poll.status_sent_at / kStatusTickMs == slot;
    if (!report_coming) {
        publish_state_change(c, published, now);
        return;
    }
    // Sent now, the change would take this quarter second from the report
    // asked for in it, which would then wait a whole tick, and every one
    // after it. The report carries the change; a report that does not come
    // leaves it to the next quarter second.
    if (c.published_status != c.machine.status || published.parser_state != c.machine.parser_state) {
        published.state_due = (slot + 1) * kStatusTickMs;
    }
}

void watch_run_stall(const cc::Controller& c, RunStallWatch& watch, cc::Now now) {
    const auto& status = c.machine.status;
    const bool watched = c.workflow == cc::WorkflowState::Running && c.sender.loaded() && status.state != "Hold" &&
                         status.state != "Door";
    if (!watched) {
        watch = RunStallWatch{};
        return;
    }
    const std::uint64_t at = now.monotonic_ms;
    if (!watch.since || watch.received != c.sender.received || watch.position != status.machine_position) {
        if (watch.warned) jobs_log()->info("{}: the machine goes on", c.sender.name);
        watch = RunStallWatch{at, c.sender.received, status.machine_position, false};
        return;
    }
    if (watch.warned || at - *watch.since < kRunStallWarnMs) return;
    watch.warned = true;
    const auto sender = cc::sender_status(c.sender);
    jobs_log()->warn("{}: the machine has neither moved nor acknowledged a line for {} s ({}, {} of {} lines "
                     "acknowledged)",
                     c.sender.name, (at - *watch.since) / 1000, status.state.empty() ? "no state" : status.state,
                     sender.received, sender.total);
}

void status_tick(cc::Controller& c, PublishedCopies& published, cc::Now now) {
    cc::follow_run_clock(c, now.unix_ms);
    publish_changes(c);
    if (c.ready_seen()) watch_run_stall(c, published.stall, now);
    if (c.ready_seen()) {
        poll_ready(c, now);
    } else {
        poll_not_ready(c, now);
    }
    publish_held_state(c, published, now);
}

}  // namespace tessaline::machine
