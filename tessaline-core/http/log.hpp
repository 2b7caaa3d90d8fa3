#pragma once
// The loggers of the HTTP module.

#include <spdlog/logger.h>

namespace tessaline::http {

spdlog::logger& http_log();

// The driver proxy and its client (target "tessaline_core::http::proxy").
spdlog::logger& proxy_log();

}  // namespace tessaline::http
