/*
 * Follows the run in progress, logging its progress at intervals and warning the log and the port
 * when the controller seems stuck. watch_run is the entry: it sets up the watch for a new run,
 * then lets log_progress and watch_stall work from the same snapshot and clock reading. What must
 * last between calls is kept in hub.run_watch. A stall gives one warning when it begins and one
 * message when it ends.
 */
#include "native/hub/run_watch.hpp"

#include "native/hub/hub.hpp"
#include "native/hub/hub_log.hpp"
#include "test_hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessaline::hub {

namespace {

// Cuts off and does not round: 59,999 ms gives "59 s" and 3,725,000 ms gives "1 h 2 min". A
// negative time gives "0 s".
std::string watch_duration_text(std::int64_t ms) {
    const auto seconds = std::max<std::int64_t>(ms, 0) / 1000;
    if (seconds < 60) return fmt::format("{} s", seconds);
    if (seconds < 3600) return fmt::format("{} min {} s", seconds / 60, seconds % 60);
    return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
}

// The line the machine is on: placed from its reported position, else the
// next one to be answered.
std::uint64_t watched_line(const machine::ControllerSnapshot& snapshot) {
    if (snapshot.resume_line != 0) return snapshot.resume_line;
    return std::max<std::uint64_t>(snapshot.sender.received, snapshot.sender.start_line);
}

// Returns a reference into the snapshot, so the snapshot must outlive its use; the watch keeps a
// copy.
const std::optional<std::vector<std::string>>& reported_position(const machine::ControllerSnapshot& snapshot) {
    return snapshot.status.machine_position ? snapshot.status.machine_position : snapshot.status.work_position;
}

// Needs a run in the hub. Without live values the share done is the answered lines over the total,
// so 50 of 200 shows as 25 %; a total of 0 shows as 0 %.
void log_progress(const Hub& hub, const machine::ControllerSnapshot& snapshot, std::int64_t now) {
    const auto& run = *hub.run;
    const auto& sender = snapshot.sender;
    double done = 0;
    if (hub.run_estimate.live) {
        done = hub.run_estimate.live->progress;
    } else if (sender.total > 0) {
        done = static_cast<double>(sender.received) / static_cast<double>(sender.total);
    }
    std::string text = fmt::format("{}: line {} of {}, {:.0f} % done, {} running", run_log_name(run),
                                   watched_line(snapshot), sender.total, std::clamp(done, 0.0, 1.0) * 100,
                                   watch_duration_text(now - run.started_at - static_cast<std::int64_t>(run.paused_ms)));
    if (hub.run_estimate.live) {
        text += fmt::format(", about {} left", watch_duration_text(static_cast<std::int64_t>(
                                                   std::llround(hub.run_estimate.live->remaining_seconds * 1000))));
    }
    if (snapshot.workflow == cc::WorkflowState::Paused) text += " (paused)";
    hub_jobs_log()->info("{}", text);
}

// Queues the report as the single element of the event's argument array, with a null code; `type`
// tells the start of a stall from its end.
void tell_port(Hub& hub, std::string message, std::string_view type) {
    json::Object report;
    report.insert_or_assign("code", json::Value());
    report.insert_or_assign("message", json::Value(std::move(message)));
    report.insert_or_assign("type", json::Value(std::string(type)));
    queue_emit_to_port(hub, "controller:error", json::Array{json::Value(std::move(report))});
}

// Both comparisons are made before the watch is updated, since the updates overwrite the values
// compared against.
void watch_stall(Hub& hub, const machine::ControllerSnapshot& snapshot, std::int64_t now) {
    auto& watch = hub.run_watch;
    const auto& position = reported_position(snapshot);
    const bool answered = snapshot.sender.received != watch.answered;
    const bool moved = position != watch.position;
    const bool run_reported = snapshot.workflow == cc::WorkflowState::Running && snapshot.status.state == "Run";
    if (answered) {
        watch.answered = snapshot.sender.received;
        watch.answered_at = now;
    }
    // Outside Run the time is renewed at each look, so a hold or pause never counts towards a
    // stall and the count starts afresh when Run returns.
    if (moved || !run_reported) {
        watch.position = position;
        watch.moved_at = now;
    }
    const auto name = run_log_name(*hub.run);
    const auto line = watched_line(snapshot);
    if (watch.stalled) {
        // The stall lasts only while nothing has changed. If several things changed at once, an
        // answer is named before a move.
        if (!answered && !moved && run_reported) return;
        watch.stalled = false;
        const std::string_view what = answered ? "answers again" : moved ? "moves again" : "no longer reports Run";
        hub_jobs_log()->warn("{}: the controller {} at line {}", name, what, line);
        tell_port(hub, fmt::format("The controller {}: the program goes on at line {}.", what, line), "answering");
        return;
    }
    if (!run_reported) return;
    // Counts from the later of the two times, so either an answer or a move puts the warning off.
    // With an answer at 100,000, a move at 104,000 and a stall time of 10,000, it comes from
    // 114,000 on.
    const auto silent = now - std::max(watch.answered_at, watch.moved_at);
    if (silent < watch.timings.stall_ms) return;
    // While this is set, later looks take the branch above, so the warning is not repeated.
    watch.stalled = true;
    const auto since = watch_duration_text(silent);
    hub_jobs_log()->warn("{}: the controller has answered no line for {} and reports Run without moving, at line {}",
                         name, since, line);
    tell_port(hub,
              fmt::format("The controller has answered no line for {} and reports Run without moving (line {}). "
                          "Look at the machine: stop the job if it does not go on.",
                          since, line),
              "notAnswering");
}

std::optional<std::int64_t> hooked_ms(std::optional<std::chrono::milliseconds> given) {
    if (!given) return std::nullopt;
    return static_cast<std::int64_t>(given->count());
}

}  // namespace

// The two hooks are independent: one that gives nothing leaves that timing at its default.
RunWatchTimings run_watch_timings() {
    RunWatchTimings timings;
    if (auto ms = hooked_ms(test_run_report_interval())) timings.report_ms = *ms;
    if (auto ms = hooked_ms(test_stall_time())) timings.stall_ms = *ms;
    return timings;
}

std::string logged_name(const std::string& name) { return name.empty() ? std::string("(unnamed)") : name; }

std::string run_log_name(const ActiveRun& run) {
    if (!run.program_name.empty()) return run.program_name;
    if (run.job && run.job->job.id && !run.job->job.id->empty()) return *run.job->job.id;
    return "(unnamed)";
}

void watch_run(Hub& hub) {
    auto& watch = hub.run_watch;
    if (!hub.run || !hub.open_port) {
        // Forgetting the start time makes the next look with a run and an open port set up the
        // watch again, even for the same run. Silence while the port was closed is therefore not
        // taken for a stall.
        watch.run_started_at.reset();
        watch.stalled = false;
        return;
    }
    const auto now = hub.clock();
    const auto snapshot = read_controller_snapshot(hub);
    // A run is known by its start time; an empty value differs from any start.
    if (watch.run_started_at != hub.run->started_at) {
        // The timings are the one thing carried over, since the reset would put the defaults back
        // in place of those from the hooks.
        auto timings = watch.timings;
        watch = RunWatch{};
        watch.timings = timings;
        watch.run_started_at = hub.run->started_at;
        // Counting from now means the first progress line comes after a full interval, and a watch
        // that begins mid-run does not warn at once.
        watch.reported_at = now;
        watch.answered_at = now;
        watch.moved_at = now;
        watch.answered = snapshot.sender.received;
        watch.position = reported_position(snapshot);
    }
    if (!job_in_progress(snapshot)) return;
    if (now - watch.reported_at >= watch.timings.report_ms) {
        // Set to now and not moved on by one interval, so a late look logs one line and does not
        // catch up on those missed.
        watch.reported_at = now;
        log_progress(hub, snapshot, now);
    }
    watch_stall(hub, snapshot, now);
}

}  // namespace tessaline::hub
