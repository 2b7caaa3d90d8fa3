#pragma once
// What the operator reads in the log while a program runs, and what the apps
// hear when the controller stops answering under it: a line about the run
// every so often, and a warning (with a "controller:error" to the port) once
// the controller has answered no line for the stall time while it reports
// Run without moving, and once more when it answers or moves again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::hub {

struct Hub;
struct ActiveRun;

struct RunWatchTimings {
    std::int64_t report_ms = 60'000;  // between two of a run's progress lines
    // A machine that reports Run stands still this long, with no line
    // answered, only when something is wrong: a move the controller plans
    // moves its reported position within a report or two.
    std::int64_t stall_ms = 10'000;
};

// The timings above, or those the test hooks give.
RunWatchTimings run_watch_timings();

// What the watch keeps of the run in progress.
struct RunWatch {
    RunWatchTimings timings;
    std::optional<std::int64_t> run_started_at;  // the run watched (its start, Unix ms)
    std::int64_t reported_at = 0;                // the last progress line, or the run's start
    std::int64_t answered_at = 0;                // the last change of the answered count
    std::int64_t moved_at = 0;                   // the last change of position, or of a state other than Run
    std::uint64_t answered = 0;
    std::optional<std::vector<std::string>> position;
    bool stalled = false;
};

// The name a run goes by in the log: its program's, else its job's id, else
// "(unnamed)".
std::string run_log_name(const ActiveRun& run);
// A program's or job's name as the log gives it: "(unnamed)" when empty.
std::string logged_name(const std::string& name);

// Looks at the run in progress against the clock; called after every
// message and every tick of the machine service.
void watch_run(Hub& hub);

}  // namespace tessaline::hub
