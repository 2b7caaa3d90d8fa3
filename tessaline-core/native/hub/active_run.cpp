/*
 * Keeps the account of a run from its start to its history entry. Samples, pauses and resumes
 * write into one trace with offsets from started_at, while open_pause_since and paused_ms measure
 * the time at rest. A program pause and a controller hold share that one open pause, so time in
 * which they overlap counts once, and it closes only when neither is left. finished_run takes the
 * run by value and moves its parts into the history's record.
 */
#include "native/hub/active_run.hpp"

#include "native/hub/run_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace tessaline::hub {

namespace {

// A clock set back before the start gives 0 instead of a huge unsigned number: from 1000, a now of
// 4500 gives 3500 and a now of 900 gives 0.
std::uint64_t offset_since(std::int64_t start, std::int64_t now) {
    return now > start ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start) : 0;
}

// Without an open pause this changes nothing, so callers need not check first.
void close_open_pause(ActiveRun& run, std::int64_t now) {
    if (!run.open_pause_since) return;
    run.paused_ms += offset_since(*run.open_pause_since, now);
    run.open_pause_since.reset();
}

// A value the firmware sent unreadable (NaN) is the same as the last one that was.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_overrides(const std::tuple<std::uint64_t, double, double, double>& last, std::span<const double> overrides) {
    // Element 0 of the tuple is the sample's offset, which is no part of the comparison. The
    // caller must have made sure of three overrides.
    return same_value(std::get<1>(last), overrides[0]) && same_value(std::get<2>(last), overrides[1]) &&
           same_value(std::get<3>(last), overrides[2]);
}

}  // namespace

ActiveRun new_active_run(RunFacts facts) {
    ActiveRun run{.started_at = facts.started_at,
                  .start_line = facts.start_line,
                  .program_name = std::move(facts.program_name),
                  .program = std::move(facts.program),
                  .port = std::move(facts.port),
                  .machine = std::move(facts.machine),
                  .job = std::move(facts.job)};
    run.trace.settings = std::move(facts.settings);
    run.trace.baud_rate = facts.baud_rate;
    run.trace.preamble = std::move(facts.preamble);
    return run;
}

std::string run_state_text(const cnc::controller::StatusReport& status) {
    // With the code in the text, a change of sub-state alone, such as Door:1 to Door:0, is listed
    // as a new state by sample_run.
    if (status.state == "Hold" || status.state == "Door") return status.state + ':' + std::to_string(status.sub_state);
    return status.state;
}

void sample_run(ActiveRun& run, std::int64_t now, std::uint64_t line, const std::string& state_text,
                std::span<const double> overrides) {
    const std::uint64_t offset = offset_since(run.started_at, now);
    auto& trace = run.trace;

    if (line != 0 && (trace.lines.empty() || trace.lines.back().second != line)) trace.lines.emplace_back(offset, line);

    // An unchanged or empty text skips the whole block, so held keeps the value of the last listed
    // state.
    if (!state_text.empty() && (trace.states.empty() || trace.states.back().second != state_text)) {
        trace.states.emplace_back(offset, state_text);
        // "Hold:0" is cut to "Hold"; a text without a colon is kept whole, because find then gives
        // npos.
        const std::string_view name = std::string_view(state_text).substr(0, state_text.find(':'));
        run.held = name == "Hold" || name == "Door";
        // The paused flag matters here: while the program is paused, a sample such as Idle must
        // not end the pause that is being measured.
        if (run.held || run.paused) {
            if (!run.open_pause_since) run.open_pause_since = now;
        } else {
            close_open_pause(run, now);
        }
    }

    if (overrides.size() >= 3 && (trace.overrides.empty() || !same_overrides(trace.overrides.back(), overrides)))
        trace.overrides.emplace_back(offset, overrides[0], overrides[1], overrides[2]);
}

void record_pause(ActiveRun& run, std::int64_t now, std::string reason) {
    if (run.paused) return;
    run.paused = true;
    // The end offset stays empty until resume_run fills it in; a run that ends while paused keeps
    // it empty, as finished_run closes only the total.
    run.trace.pauses.emplace_back(offset_since(run.started_at, now), std::nullopt, std::move(reason));
    // A hold sampled earlier may already have opened the pause, and its earlier time is kept so
    // that none of the rest is lost.
    if (!run.open_pause_since) run.open_pause_since = now;
}

void record_refused_line(ActiveRun& run, RefusedProgramLine line) {
    auto& refused = run.refused;
    const bool again = std::ranges::any_of(refused.first, [&](const auto& kept) { return kept.line == line.line; });
    if (again) return;
    ++refused.count;
    if (refused.first.size() < RefusedLines::kKept) refused.first.push_back(std::move(line));
}

void set_stop_text(ActiveRun& run, std::optional<std::string> text) { run.stop_text = std::move(text).value_or(""); }

void resume_run(ActiveRun& run, std::int64_t now) {
    if (!run.paused) return;
    run.paused = false;
    if (!run.trace.pauses.empty()) std::get<1>(run.trace.pauses.back()) = offset_since(run.started_at, now);
    // The listed pause and the total can differ: paused at 1000, resumed at 5000 while still held,
    // then sampled as Run at 6000, the list ends the pause at 5000 but paused_ms grows by 5000.
    if (run.held) {
        if (!run.open_pause_since) run.open_pause_since = now;
    } else {
        close_open_pause(run, now);
    }
}

std::uint64_t estimated_run_ms(const job::Estimate& estimate, std::uint64_t start_line) {
    const std::uint64_t from = start_line == 0 ? 0 : start_line - 1;
    return whole_milliseconds(job::time_between_lines(estimate, from, estimate.last_line).sum());
}

history::FinishedRun finished_run(ActiveRun run, std::int64_t now, bool disconnected, std::uint64_t sender_line,
                                  std::optional<std::uint64_t> estimated_ms) {
    // Must come before paused_ms is read below, or a run that ends at rest would lose its last
    // pause.
    close_open_pause(run, now);
    history::RunRecord record;
    record.name = std::move(run.program_name);
    record.program_lines = run.program.lines();
    record.program_bytes = run.program.size();
    record.port = std::move(run.port);
    record.machine = std::move(run.machine);
    record.started_at = run.started_at;
    record.ended_at = now;
    record.duration_ms = offset_since(run.started_at, now);
    // Pauses are added up as they close, so a clock set back before the end could leave their sum
    // above the duration.
    record.paused_ms = std::min(run.paused_ms, record.duration_ms);
    record.estimated_ms = estimated_ms;
    record.start_line = run.start_line;
    using history::RunOutcome;
    // The order decides when several hold: completion wins over an alarm, and an alarm over a lost
    // port.
    record.outcome = run.completed ? RunOutcome::Completed
                     : run.stop_text ? RunOutcome::Alarm
                     : disconnected  ? RunOutcome::Disconnected
                                     : RunOutcome::Stopped;
    if (!run.completed) {
        if (sender_line != 0)
            record.stopped_line = sender_line;
        else if (!run.trace.lines.empty())
            record.stopped_line = run.trace.lines.back().second;
    }
    record.alarm = std::move(run.stop_text);
    if (run.refused.count > 0) {
        record.refused = run.refused.count;
        record.refused_lines = std::move(run.refused.first);
    }
    return history::FinishedRun{std::move(record), std::move(run.job), std::move(run.trace), std::move(run.program)};
}

}  // namespace tessaline::hub
