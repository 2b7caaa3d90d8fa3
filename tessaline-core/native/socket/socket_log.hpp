#pragma once
// The logger of the app socket endpoint (target "tessaline_core::native::socket").

#include <spdlog/logger.h>

namespace tessaline::native {

spdlog::logger& socket_log();

}  // namespace tessaline::native
