#pragma once
// The homing command's line and its answer, between the machine commands
// that write it and the reply handling that ends the cycle.

#include "cnc/controller/controller.hpp"

#include <string_view>

namespace cnc::controller {

// Writes "$H" at once and waits for its answer in flight like an own query:
// GRBL answers it only once the cycle is over, so the lines fed after it
// wait behind it and its "ok" is never taken for theirs.
void send_homing_cycle(Controller& c, std::string_view line);

}  // namespace cnc::controller
