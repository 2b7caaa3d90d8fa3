/*
 * Builds the record of a run from the facts of its start and extends it sample by sample.
 * new_run_record comes first, because each sample's offset is counted from the start time it
 * stores. sample_run then appends to the trace only what differs from the last entry, and adds up
 * the paused time as the state changes, so samples must come in time order.
 */
#include "native/hub/run_record.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace tessaline::hub {

namespace {

// A time before the start gives 0 instead of wrapping. Both values are made unsigned before the
// subtraction, so times far apart cannot overflow the signed type.
std::uint64_t offset_since(std::int64_t start, std::int64_t now) {
    return now > start ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start) : 0;
}

// A value the firmware sent unreadable (NaN) is the same as the last one that was.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Needs at least three percentages, which sample_run checks first. The offset in the tuple's first
// place is not compared.
bool same_overrides(const std::tuple<std::uint64_t, double, double, double>& last, std::span<const double> overrides) {
    return same_value(std::get<1>(last), overrides[0]) && same_value(std::get<2>(last), overrides[1]) &&
           same_value(std::get<3>(last), overrides[2]);
}

}  // namespace

RunRecord new_run_record(RunFacts facts) {
    RunRecord run{.started_at = facts.started_at,
                  .start_line = facts.start_line,
                  .program_name = std::move(facts.program_name),
                  .program = std::move(facts.program),
                  .port = std::move(facts.port),
                  .machine = std::move(facts.machine),
                  .job = std::move(facts.job)};
    // The start's settings, baud rate and preamble live in the trace, beside the samples they
    // belong to.
    run.trace.settings = std::move(facts.settings);
    run.trace.baud_rate = facts.baud_rate;
    run.trace.preamble = std::move(facts.preamble);
    return run;
}

std::string run_state_text(const cnc::controller::StatusReport& status) {
    if (status.state == "Hold" || status.state == "Door") return status.state + ':' + std::to_string(status.sub_state);
    return status.state;
}

void sample_run(RunRecord& run, std::int64_t now, std::uint64_t line, const std::string& state_text,
                std::span<const double> overrides) {
    const std::uint64_t offset = offset_since(run.started_at, now);
    auto& trace = run.trace;

    // Only the last entry is compared, so a line that goes back is recorded too.
    if (line != 0 && (trace.lines.empty() || trace.lines.back().second != line)) trace.lines.emplace_back(offset, line);

    if (!state_text.empty() && (trace.states.empty() || trace.states.back().second != state_text)) {
        trace.states.emplace_back(offset, state_text);
        // "Hold:1" gives "Hold"; without a colon, find returns npos and the whole text is kept.
        const std::string_view name = std::string_view(state_text).substr(0, state_text.find(':'));
        run.held = name == "Hold" || name == "Door";
        if (run.held || run.paused) {
            // A change from "Hold:1" to "Hold:0" keeps the first time, so both make one pause.
            if (!run.open_pause_since) run.open_pause_since = now;
        } else if (run.open_pause_since) {
            // A pause opened at 5000 and closed at 8000 adds 3000 ms. One that is still open is
            // not in the sum yet.
            run.paused_ms += offset_since(*run.open_pause_since, now);
            run.open_pause_since.reset();
        }
    }

    if (overrides.size() >= 3 && (trace.overrides.empty() || !same_overrides(trace.overrides.back(), overrides)))
        trace.overrides.emplace_back(offset, overrides[0], overrides[1], overrides[2]);
}

}  // namespace tessaline::hub
