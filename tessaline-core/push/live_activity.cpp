/*
 * Decides which Live Activity messages a job's events call for. Progress opens the slot's state
 * and refreshes it, an alarm reuses the last progress kept there, and the end empties the slot.
 * Each of these builds a content, sets its dates and passes it to live_activity_messages, which
 * picks update or start for each device. Alarm and end do nothing unless progress came first, and
 * since the slot is changed without a lock, calls on one slot must not overlap.
 */
#include "push/live_activity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::push {

namespace {

constexpr std::int64_t kStaleAfterSeconds = 300;
constexpr std::int64_t kDismissAfterSeconds = 900;

// Integer division rounds towards zero, so negative times need the other form: -1 ms gives -((1 +
// 999) / 1000) = -1, where plain division would give 0.
std::int64_t seconds(std::int64_t now_ms) {
    // floor, also before 1970
    return now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
}

// Three decimals, half up: 0.12345 → 0.123, 0.1236 → 0.124.
double three_decimals(double value) { return std::floor(value * 1000 + 0.5) / 1000; }

std::int64_t saturated(double value) {
    // As a double this literal rounds up to 2^63, one more than the largest 64-bit value. The
    // comparison therefore has to include equality, because casting 2^63 itself would be
    // undefined.
    constexpr double kMax = 9223372036854775807.0;
    if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Sets urgent on every path: true for the first content and for a change of phase, false
// otherwise, even when the answer is that nothing is due.
bool update_due(const ContentState& content, const LiveActivityState& state, std::int64_t now_ms, bool& urgent) {
    if (!state.last_sent) {
        urgent = true;
        return true;
    }
    const auto& last = *state.last_sent;
    if (content.phase != last.phase) {
        urgent = true;
        return true;
    }
    urgent = false;
    if (content.piece != last.piece) return true;
    std::int64_t since = now_ms - state.last_sent_at;
    double moved = std::fabs(content.progress - last.progress);
    // The longer the silence, the smaller the step that counts. Going from 0.20 to 0.27 is due
    // after 12 s, from 0.20 to 0.23 only after 30 s, and with no movement at all an update is due
    // at 120 s.
    return since > 119999 || (since >= 30000 && moved >= 0.01) || (since >= 10000 && moved >= 0.05);
}

bool may_start(const LiveActivitySlot& slot, const ContentState& content, std::int64_t now_ms) {
    return slot.state && content.phase == ActivityPhase::Running &&
           now_ms - slot.state->created_at >= slot.start_interval_ms;
}

}  // namespace

std::string_view activity_phase_name(ActivityPhase phase) {
    switch (phase) {
    case ActivityPhase::Running: return "running";
    case ActivityPhase::Paused: return "paused";
    case ActivityPhase::Alarm: return "alarm";
    case ActivityPhase::Finished: return "finished";
    case ActivityPhase::Stopped: return "stopped";
    }
    return "running";
}

std::string_view activity_event_name(ActivityEvent event) {
    switch (event) {
    case ActivityEvent::Start: return "start";
    case ActivityEvent::Update: return "update";
    case ActivityEvent::End: return "end";
    }
    return "update";
}

ContentState live_activity_content_state(const JobProgress& progress, std::int64_t now_ms) {
    ContentState content;
    content.phase = progress.phase == JobPhase::Paused ? ActivityPhase::Paused : ActivityPhase::Running;
    double fraction = 0;
    // A progress that is not finite counts as absent, so the card never shows null.
    if (progress.progress && std::isfinite(*progress.progress)) {
        fraction = std::clamp(*progress.progress, 0.0, 1.0);
    } else if (progress.total > 0) {
        // More received than the total counts as complete, and the check for a total above zero
        // prevents a division by zero. One of three gives 0.333 after rounding.
        fraction = static_cast<double>(std::min(progress.received, progress.total)) / static_cast<double>(progress.total);
    }
    content.progress = three_decimals(fraction);
    // The remaining time is in milliseconds: 90500 left at 1000000 ms gives 1090.5, floored to
    // second 1090. A NaN fails the comparison with zero, and an infinite value ends up at the
    // largest integer.
    if (content.phase == ActivityPhase::Running && progress.remaining_time && *progress.remaining_time > 0)
        content.estimated_end = saturated(std::floor((*progress.remaining_time + static_cast<double>(now_ms)) / 1000));
    if (content.phase != ActivityPhase::Running) content.reason = progress.hold_reason;
    content.tool = progress.tool == "laser" ? ActivityTool::Laser : ActivityTool::Spindle;
    // A job of a single piece shows no piece numbers; the two fields are set together or not at
    // all.
    if (progress.piece && progress.piece_count && *progress.piece_count >= 2) {
        content.piece = progress.piece;
        content.piece_count = progress.piece_count;
    }
    return content;
}

std::vector<LiveActivityMessage> live_activity_messages(LiveActivitySlot& slot, const ContentState& content,
                                                        std::optional<std::int64_t> stale_date,
                                                        std::optional<std::int64_t> dismissal_date,
                                                        ActivityEvent event, std::optional<bool> urgent, StartMode mode,
                                                        std::int64_t now_ms,
                                                        const std::vector<ActivityTarget>& targets) {
    std::vector<LiveActivityMessage> messages;
    for (const auto& target : targets) {
        // A device with an update registration never gets a start, even if it has both. In
        // StartsOnly mode it is skipped, because its content was not due.
        if (target.update) {
            if (mode == StartMode::StartsOnly) continue;
            messages.push_back({content, stale_date, dismissal_date, event, urgent, target.device_id, *target.update,
                                ActivityKind::Update});
        } else if (target.start && mode != StartMode::NoStarts && may_start(slot, content, now_ms) &&
                   !slot.state->started.contains(target.device_id)) {
            // Noted as soon as the message is made, whatever becomes of it later, so a device gets
            // one start per job at most.
            slot.state->started.insert(target.device_id);
            ContentState running = content;
            running.phase = ActivityPhase::Running;
            messages.push_back({running, stale_date, std::nullopt, ActivityEvent::Start, std::nullopt, target.device_id,
                                *target.start, ActivityKind::Start});
        }
    }
    return messages;
}

std::vector<LiveActivityMessage> live_activity_on_progress(LiveActivitySlot& slot, const JobProgress& progress,
                                                           std::int64_t now_ms,
                                                           const std::vector<ActivityTarget>& targets) {
    // created_at is set here once per job and later progress leaves it alone, since the start
    // delay counts from it. The empty last_sent makes the first content due at once.
    if (!slot.state) slot.state = LiveActivityState{progress, std::nullopt, 0, {}, now_ms};
    auto& state = *slot.state;
    state.progress = progress;
    ContentState content = live_activity_content_state(progress, now_ms);
    std::int64_t stale = seconds(now_ms) + kStaleAfterSeconds;
    bool urgent = false;
    if (update_due(content, state, now_ms, urgent)) {
        // Recorded even when there are no targets, so the next comparison is with the content last
        // judged due, not with one known to have arrived.
        state.last_sent = content;
        state.last_sent_at = now_ms;
        return live_activity_messages(slot, content, stale, std::nullopt, ActivityEvent::Update, urgent,
                                      StartMode::WithStarts, now_ms, targets);
    }
    // Between due updates a device may still be waiting for its start, for instance when the 15 s
    // run out. It gets one now, while last_sent stays as it was and the update rhythm of the
    // others is undisturbed.
    bool someone_to_start = std::ranges::any_of(targets, [&](const ActivityTarget& target) {
        return target.start && !target.update && !state.started.contains(target.device_id);
    });
    if (!someone_to_start || !may_start(slot, content, now_ms)) return {};
    return live_activity_messages(slot, content, stale, std::nullopt, ActivityEvent::Update, std::nullopt,
                                  StartMode::StartsOnly, now_ms, targets);
}

std::vector<LiveActivityMessage> live_activity_on_alarm(LiveActivitySlot& slot, std::int64_t now_ms,
                                                        const std::vector<ActivityTarget>& targets) {
    if (!slot.state) return {};
    auto& state = *slot.state;
    ContentState content = live_activity_content_state(state.progress, now_ms);
    content.estimated_end.reset();
    content.phase = ActivityPhase::Alarm;
    // Besides serving the next comparison, this is how live_activity_on_end later learns that an
    // alarm came last.
    state.last_sent = content;
    state.last_sent_at = now_ms;
    return live_activity_messages(slot, content, seconds(now_ms) + kStaleAfterSeconds, std::nullopt,
                                  ActivityEvent::Update, true, StartMode::WithStarts, now_ms, targets);
}

std::vector<LiveActivityMessage> live_activity_on_end(LiveActivitySlot& slot, JobEnd end, std::int64_t now_ms,
                                                      const std::vector<ActivityTarget>& targets) {
    if (!slot.state) return {};
    // The state is taken out before the messages are made, so the job is over for the slot
    // whatever follows. NoStarts keeps the fan-out from reaching into the emptied state.
    LiveActivityState state = std::move(*slot.state);
    slot.state.reset();
    ContentState content = live_activity_content_state(state.progress, now_ms);
    content.estimated_end.reset();
    std::int64_t now_s = seconds(now_ms);
    std::int64_t dismissal = now_s + kDismissAfterSeconds;
    // An alarm sent last outweighs how the job ended: the card keeps the alarm and stays for 900
    // s. A later progress update replaces last_sent and lifts this.
    if (state.last_sent && state.last_sent->phase == ActivityPhase::Alarm) {
        content.phase = ActivityPhase::Alarm;
    } else if (end == JobEnd::Completed) {
        content.phase = ActivityPhase::Finished;
        // The last progress report may have been below the end, so a completed job is set to full.
        content.progress = 1.0;
    } else {
        content.phase = ActivityPhase::Stopped;
        // A stopped job's card may go at once instead of lingering.
        dismissal = now_s;
    }
    return live_activity_messages(slot, content, std::nullopt, dismissal, ActivityEvent::End, std::nullopt,
                                  StartMode::NoStarts, now_ms, targets);
}

}  // namespace tessaline::push
