#pragma once
// The run in progress (ActiveRun), of whatever program: the facts of its
// start, its pauses and the samples of its lines, states and overrides. When
// the run ends it becomes the FinishedRun handed to the history, whose
// RunRecord is the history's entry of it.

#include "history/finished_run.hpp"
#include "history/run_trace.hpp"
#include "job/program_store.hpp"

#include <cnc/controller/dialect/grbl/parser.hpp>
#include <tessaline/job/planner.hpp>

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
    std::optional<history::FinishedJob> job{};      // when the program is the loaded job's
};

struct ActiveRun {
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
    history::RunTrace trace{};
    std::optional<std::int64_t> open_pause_since{};  // Unix ms
    std::uint64_t paused_ms = 0;
    bool paused = false;
    bool held = false;  // the last state sample was a hold or a door
    bool completed = false;
    std::optional<std::string> stop_text{};  // set by an alarm stop, possibly empty
    RefusedLines refused{};
    std::optional<std::int64_t> progress_saved_at{};  // Unix ms of the last progress handed to be saved
};

// A record of those facts with no pauses, no samples and every flag false.
ActiveRun new_active_run(RunFacts facts);

// The state text of a sample: "Hold:n" and "Door:n" with their sub-state
// code, every other state its bare name.
std::string run_state_text(const cnc::controller::StatusReport& status);

// One sample at `now`: the line when it is not 0 and moved; the state text
// when not empty and changed (opening a pause at a hold, a door or while
// paused, else closing the open one); the first three override percentages
// (feed, rapid, spindle) when at least three are given and they changed.
void sample_run(ActiveRun& run, std::int64_t now, std::uint64_t line, const std::string& state_text,
                std::span<const double> overrides);

// A pause of the program (kind 0 in the trace's pause list, which keeps no
// kind): nothing when the run is already paused; otherwise the run is marked
// paused, the pause listed at its offset with the reason, and a pause opened
// at `now` unless one is open.
void record_pause(ActiveRun& run, std::int64_t now, std::string reason);

// A line the controller refused: counted, and kept while fewer than
// `RefusedLines::kKept` are; a line refused again after the operator went on
// counts once.
void record_refused_line(ActiveRun& run, RefusedProgramLine line);

// An alarm's stop: its text, or the empty text when it has none, so that the
// run still counts as ended by an alarm.
void set_stop_text(ActiveRun& run, std::optional<std::string> text);

// The paused run goes on: the last listed pause ends now; the open pause stays
// open while the controller still holds, else it closes into the paused
// total. A run that was not paused is left as it is.
void resume_run(ActiveRun& run, std::int64_t now);

// The estimated milliseconds of a run from `start_line` to the program's end.
std::uint64_t estimated_run_ms(const job::Estimate& estimate, std::uint64_t start_line);

// The history entry of a run that ends at `now`: an open pause is closed into
// the paused total (never above the duration); the outcome is completed,
// alarm (with a stop text), disconnected (when the port was lost) or stopped;
// a run that did not complete stopped at `sender_line` when it is not 0, else
// at its last line sample; the refused lines are named when there were any.
history::FinishedRun finished_run(ActiveRun run, std::int64_t now, bool disconnected, std::uint64_t sender_line,
                                  std::optional<std::uint64_t> estimated_ms);

}  // namespace tessaline::hub
