#pragma once
// Where the machine is in a run, and where a stopped run stopped. The
// controller answers a line once it has planned it, so a run that stops
// (a stop without force, a forced stop's feed hold, a reset, an alarm)
// usually leaves the machine moving through lines the sender counts as
// done: the run's end is told, and its stop line taken, only once the
// machine has come to rest or said where it halted. The path
// (machine_path.hpp) places each status report on the lines sent; this
// module feeds it the controller's reports and counts, bounds it by the
// planner's depth, and keeps the stopped run until the machine settles.

#include <cstdint>
#include <optional>
#include <vector>

namespace cnc::controller {

struct Controller;

// How a stopped run leaves the machine: at once (nothing left to run, or
// the program gone), running out what it holds (a stop without force),
// halted where it is (a reset, an alarm, a forced stop's feed hold), or lost
// with a controller that restarted (at once, where its last report before
// the restart placed it).
enum class SenderStop : std::uint8_t { Now = 0, RunOut = 1, Halt = 2, Lost = 3 };

// A run that has stopped while the machine still moves: its line is taken
// where the machine comes to rest, and the end of the run is told then.
// `Event` is the controller's event (controller.hpp names the record
// `StopSettling`), so that the controller can hold one without this header
// knowing every event.
template <class Event>
struct BasicStopSettling {
    SenderStop how = SenderStop::RunOut;
    bool halt_seen = false;          // the machine has taken the halt (its alarm or its restart came)
    std::uint64_t sent = 0;          // the sender's counts at the stop
    std::uint64_t received = 0;
    std::uint64_t unanswered = 0;    // answers still due for lines sent before a run-out stop
    std::uint64_t total_lines = 0;
    std::uint64_t never_past = UINT64_MAX;  // the first line the machine refused without running it
    std::uint64_t block_start = 0;   // the start block then active (start line, line count)
    std::uint64_t block_lines = 0;
    std::optional<std::uint64_t> deadline;
    std::vector<Event> deferred;  // the run's end, told once it has settled
};

void stop_sender(Controller& c, SenderStop how = SenderStop::Now);
// The stopped run's line is the one where the machine is now: its end is
// told at once.
void settle_stop(Controller& c);
// The machine restarted or alarmed: a stop that waits for it halts there.
void halt_settling_stop(Controller& c, bool seen);

// The lines still in the controller's planner, as a stop estimates them.
std::uint64_t planner_lines_estimate(const Controller& c);
// The motion lines the machine may still hold behind the last one it
// answered: its planner's whole depth and the blocks whose tails its
// step-segment buffer keeps after the planner has freed them.
std::uint64_t machine_look_back(const Controller& c);
// Pauses the run for a queued M0, M1 or tool change once the machine has
// run every line before it.
void pause_when_reached(Controller& c);
// A run starts streaming from the sender's next line.
void begin_machine_path(Controller& c);
// Places the last status report on the run's path.
void follow_machine_path(Controller& c);
// The program line the machine executes (the first one it has not
// finished), judged from its last status report; 0 without a run. A stop
// that holds the machine first takes its line from here once it has held.
std::uint64_t executing_program_line(const Controller& c);

}  // namespace cnc::controller
