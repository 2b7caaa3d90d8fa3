/*
 * Keeps one logger, created on the first call and shared afterwards.
 */
#include "machine/native/service_log.hpp"

namespace tessaline::machine {

const Logger& service_log() {
    static const auto log = log_target("tessaline_core::native::service");
    return log;
}

}  // namespace tessaline::machine
