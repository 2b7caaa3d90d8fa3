#pragma once
// The homing command's line and its answer, between the machine commands
// that write it, the reply handling that ends the cycle and the feeder and
// resets that must or must not forget it.

#include "cnc/controller/controller.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace cnc::controller {

// The run of the in-flight entry that waits for the answer to "$H". Runs are
// counted up from 1 by the feeder, which never comes near this one.
inline constexpr std::uint64_t kHomingCycleRun = std::numeric_limits<std::uint64_t>::max();

inline bool is_homing_cycle(const InFlightLine& line) { return line.own_query && line.run == kHomingCycleRun; }

// Writes "$H" at once and waits for its answer in flight like an own query:
// GRBL answers it only once the cycle is over, so the lines fed after it
// wait behind it and its "ok" is never taken for theirs.
void send_homing_cycle(Controller& c, std::string_view line);

// A soft reset ends the cycle inside the machine, which then never answers
// "$H": from here its wait is forgotten with the feeder's lines.
void forget_homing_cycle(Controller& c);

}  // namespace cnc::controller
