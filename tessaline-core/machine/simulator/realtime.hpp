#pragma once
// The bytes written to the simulated machine: GRBL's one-byte real-time
// commands act at once wherever they stand, every other byte builds the
// current line, which goes to the interpreter when its line feed arrives.

#include "machine/simulator/simulated_grbl.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tessaline::simulator {

void handle_realtime_bytes(SimulatedGrbl& grbl, std::span<const std::uint8_t> bytes);

// The status report line ("<Idle|MPos:...>") without its line ending. Taking
// it clears the one-time "Home" state.
std::string status_report(SimulatedGrbl& grbl);

}  // namespace tessaline::simulator
