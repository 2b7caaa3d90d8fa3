#pragma once
// The hub's log targets: its own, and its job runner's.

#include "logging/logging.hpp"

namespace tessaline::hub {

inline const Logger& hub_event_log() {
    static const Logger log = log_target("tessaline_core::native::hub");
    return log;
}

inline const Logger& hub_jobs_log() {
    static const Logger log = log_target("tessaline_core::native::hub::jobs");
    return log;
}

}  // namespace tessaline::hub
