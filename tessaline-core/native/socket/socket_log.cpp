/*
 * Creates the logger on the first call and returns that one afterwards.
 */
#include "native/socket/socket_log.hpp"

#include "logging/logging.hpp"

namespace tessaline::native {

spdlog::logger& socket_log() {
    static const Logger logger = log_target("tessaline_core::native::socket");
    return *logger;
}

}  // namespace tessaline::native
