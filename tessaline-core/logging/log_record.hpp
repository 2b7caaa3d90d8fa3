#pragma once
// The layout of one log record, shared by every destination:
//   2025-01-31T08:15:42.123456Z  INFO tessaline_core::run: listening on 0.0.0.0:8000

#include <chrono>
#include <spdlog/common.h>
#include <string>
#include <string_view>

namespace tessaline {

// Control characters in a message are written as escapes (\n, \r, \t, \x1b,
// \u{9b}), so that a name or a line coming from outside cannot forge log
// records or drive a terminal. keep_line_feeds leaves line feeds as they are:
// only for texts whose lines are all ours (the crash record).
std::string escape_log_text(std::string_view text, bool keep_line_feeds = false);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR" (critical is written as ERROR).
std::string_view level_text(spdlog::level::level_enum level);

// One whole record with its line end. With colour, the timestamp and target
// are dimmed and the level coloured (ANSI).
std::string format_log_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                              std::string_view target, std::string_view message, bool colour);

}  // namespace tessaline
