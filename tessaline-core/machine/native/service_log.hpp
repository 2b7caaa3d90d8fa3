#pragma once
// The log of the machine service: its loop, its I/O thread and the wiring
// that starts it write to one target, so one filter shows a port's whole story.

#include "logging/logging.hpp"

namespace tessaline::machine {

const Logger& service_log();

}  // namespace tessaline::machine
