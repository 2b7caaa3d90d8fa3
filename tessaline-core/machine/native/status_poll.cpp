#include "machine/native/status_poll.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller_settings.hpp>

#include <memory>

namespace tessaline::machine {

namespace cc = cnc::controller;

namespace {

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

void queue_status_query(cc::Controller& c) { cc::queue_output(c, std::vector<std::uint8_t>{'?'}, cc::WriteOrigin::Controller); }

void publish_changes(cc::Controller& c) {
    auto feeder = cc::feeder_status(c.feeder);
    if (c.published_feeder != feeder) {
        c.published_feeder = feeder;
        cc::push_event(c, cc::event::FeederStatusChanged{std::make_shared<const cc::FeederSnapshot>(feeder)});
    }
    auto sender = cc::sender_status(c.sender);
    if (c.published_sender != sender) {
        c.published_sender = sender;
        cc::push_event(c, cc::event::SenderStatusChanged{std::make_shared<const cc::SenderSnapshot>(sender)});
        cc::publish_run_progress(c);
    }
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
        if (!poll.parser_outstanding && !poll.swallow_next_ok) {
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

void publish_state_change(cc::Controller& c, PublishedCopies& published, cc::Now now) {
    const auto& status = c.machine.status;
    const auto& parser_state = c.machine.parser_state;
    if (c.published_status == status && published.parser_state == parser_state) {
        published.state_due.reset();
        return;
    }
    const std::uint64_t at = now.monotonic_ms;
    if (published.state_sent_at && at < *published.state_sent_at + kStatusTickMs) {
        published.state_due = *published.state_sent_at + kStatusTickMs;
        return;
    }
    c.published_status = status;
    published.parser_state = parser_state;
    published.state_sent_at = at;
    published.state_due.reset();
    cc::push_event(c, cc::event::StateChanged{std::make_shared<const cc::MachineStateView>(
                          cc::MachineStateView{status, parser_state})});
}

void status_tick(cc::Controller& c, PublishedCopies& published, cc::Now now) {
    publish_changes(c);
    publish_state_change(c, published, now);
    if (c.ready_seen) {
        poll_ready(c, now);
    } else {
        poll_not_ready(c, now);
    }
}

}  // namespace tessaline::machine
