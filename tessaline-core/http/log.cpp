#include "http/log.hpp"

#include <spdlog/spdlog.h>

namespace tessaline::http {

spdlog::logger& http_log() {
    static auto logger = [] {
        auto existing = spdlog::get("tessaline_core::http");
        return existing ? existing : spdlog::default_logger()->clone("tessaline_core::http");
    }();
    return *logger;
}

}  // namespace tessaline::http
