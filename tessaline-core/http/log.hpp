#pragma once
// The logger of the HTTP module (target "tessaline_core::http").

#include <spdlog/logger.h>

namespace tessaline::http {

spdlog::logger& http_log();

}  // namespace tessaline::http
