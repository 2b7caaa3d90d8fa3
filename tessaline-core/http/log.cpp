/*
 * Fetches each HTTP logger on the first call and keeps it in a function-local static for later
 * calls.
 */
#include "http/log.hpp"

#include "logging/logging.hpp"

namespace tessaline::http {

spdlog::logger& http_log() {
    static const Logger logger = log_target("tessaline_core::http");
    return *logger;
}

spdlog::logger& proxy_log() {
    static const Logger logger = log_target("tessaline_core::http::proxy");
    return *logger;
}

}  // namespace tessaline::http
