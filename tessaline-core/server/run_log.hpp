#pragma once
// The log of a run's start and end: the run and the builders it calls write
// to one target, so one filter shows a start's whole story in its order.

#include "logging/logging.hpp"

namespace tessaline {

const Logger& run_log();

}  // namespace tessaline
