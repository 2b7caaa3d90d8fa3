#pragma once
// Bringing the machine to a stop before its port closes for the server's own
// end (Ctrl-C, a service stop, an update install). A closed port stops
// nothing: the controller runs on through what it holds, spindle on. So the
// I/O thread holds the feed ("!"), waits a bounded while for the machine to
// report that it holds (Hold:0) or rests (Idle), and then gives a soft reset,
// which also stops the spindle and the coolant. The run's stop line is taken
// at that reset, where the machine held, by the same path as any reset's.
// Runs on the machine I/O thread only.

#include <cnc/controller/controller.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::machine {

// How long the machine may take to hold before it is reset all the same.
inline constexpr std::uint64_t kStopHoldWaitMs = 5000;

struct MachineStop {
    std::string port;
    std::uint64_t deadline_ms = 0;  // monotonic: the hold wait's end
    // Status reports asked for before the feed hold: they describe the
    // machine before it heard it, so they cannot tell that it holds.
    unsigned reports_before_hold = 0;
    bool settled = false;  // nothing to wait for: the reset comes at once
};

// Whether anything on the machine would go on without the server: a run in
// progress (even paused), a motion, a hold, a homing cycle, the spindle or
// coolant on, lines it may hold.
bool machine_needs_stop(const cnc::controller::Controller& c);

// Holds the run (no further program line leaves) and writes the feed hold
// and a status query behind it.
MachineStop begin_machine_stop(cnc::controller::Controller& c, std::string port, std::uint64_t now_ms);

// After each status report: true once a report asked for after the feed hold
// shows the machine holding, resting or in alarm (nothing moves any more).
bool machine_stop_settled(MachineStop& stop, const cnc::controller::Controller& c);

// How the wait for the hold ended, as the log tells it.
enum class StopEnd : std::uint8_t {
    Held,      // a report showed the machine holding or at rest
    WaitOver,  // the bound passed without such a report
    CutShort,  // the link was told to end at once
};

// The soft reset that ends the stop: the run stops (its stop line taken
// now), the feeder empties, and 0x18 is queued.
void finish_machine_stop(cnc::controller::Controller& c, const MachineStop& stop, StopEnd end);

}  // namespace tessaline::machine
