#pragma once
// The process-wide logger. Every module logs through the logger of its
// target, the module path of the source:
//
//   static const auto log = tessaline::log_target("tessaline_core::run");
//   log->info("listening on {}", address);
//
// Records carry the UTC time with microseconds, the level, the target and the
// message; control characters in the message are escaped. Before
// init_logging, records are dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <spdlog/logger.h>
#include <string_view>

namespace tessaline {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a target. Any thread, any time; the same logger for the same
// target. Loggers made before init_logging get its filter when it runs.
Logger log_target(std::string_view target);

// Installs the logging of this process, once: the filter (SPDLOG_LEVEL when
// all of its directives are valid, else 0 -v info, 1 debug, 2+ trace), the
// destination (the rotating log file when a path is given, else standard
// error, coloured when that is a terminal), spdlog's default logger for code
// that logs through spdlog directly, and the crash hook. A second call is a
// programming error and stops the process. When TESSALINE_TEST_PANIC is
// exactly "1" it then panics on purpose, to test crash reports.
void init_logging(std::uint8_t verbosity, const std::optional<std::filesystem::path>& log_file);

// Whether init_logging has run: the crash hook writes to standard error
// itself before that, so that no crash goes unrecorded.
bool logging_initialized();

// Writes one record straight to standard error, bypassing the filter.
void write_record_to_stderr(spdlog::level::level_enum level, std::string_view target, std::string_view message);

}  // namespace tessaline
