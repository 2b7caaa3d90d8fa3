#pragma once
// The record of the program run in progress: the facts of its start, its
// pauses and the samples of its lines, states and overrides. It becomes the
// run's history entry when the run ends.

#include "history/finished_run.hpp"
#include "history/run_trace.hpp"
#include "job/program_store.hpp"

#include <cnc/controller/dialect/grbl/parser.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaline::hub {

// What is known of a run when it starts.
struct RunFacts {
    std::int64_t started_at = 0;    // Unix ms
    std::uint64_t start_line = 1;   // the sender's start line, 1 for the whole program
    std::string program_name;
    job::ProgramHandle program;
    std::string port;               // empty without a port
    std::string machine;            // the computer's host name
    std::optional<std::uint32_t> baud_rate;
    std::vector<std::string> preamble;              // the resume preamble sent for this start
    std::map<std::string, std::string> settings;    // the controller's settings at the start
    std::optional<history::FinishedJob> job;        // when the program is the loaded job's
};

struct RunRecord {
    std::int64_t started_at = 0;
    std::uint64_t start_line = 1;
    std::string program_name;
    job::ProgramHandle program;
    std::string port;
    std::string machine;
    std::optional<history::FinishedJob> job;
    // The settings, baud rate and preamble of the start, the samples and the
    // pause list ([offset, end offset once resumed, reason]), offsets in ms
    // from the start.
    history::RunTrace trace;
    std::optional<std::int64_t> open_pause_since;  // Unix ms
    std::uint64_t paused_ms = 0;
    bool paused = false;
    bool held = false;  // the last state sample was a hold or a door
    bool completed = false;
    std::optional<std::string> stop_text;  // set by an alarm stop, possibly empty
};

// A record of those facts with no pauses, no samples and every flag false.
RunRecord new_run_record(RunFacts facts);

// The state text of a sample: "Hold:n" and "Door:n" with their sub-state
// code, every other state its bare name.
std::string run_state_text(const cnc::controller::StatusReport& status);

// One sample at `now`: the line when it is not 0 and moved; the state text
// when not empty and changed (opening a pause at a hold, a door or while
// paused, else closing the open one); the first three override percentages
// (feed, rapid, spindle) when at least three are given and they changed.
void sample_run(RunRecord& run, std::int64_t now, std::uint64_t line, const std::string& state_text,
                std::span<const double> overrides);

}  // namespace tessaline::hub
