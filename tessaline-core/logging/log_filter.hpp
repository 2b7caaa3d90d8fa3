#pragma once
// Which records pass: a maximum level per target, from the count of -v or
// from the SPDLOG_LEVEL environment variable.

#include <optional>
#include <spdlog/common.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline {

class LogFilter {
public:
    // 0 info, 1 debug, 2 or more trace, for every target.
    static LogFilter from_verbosity(unsigned verbosity);

    // SPDLOG_LEVEL's syntax: comma-separated directives, each a level
    // ("debug") or a target and a level ("tessaline_core::http=trace").
    // Levels: trace, debug, info, warn/warning, err/error, critical, off.
    // Returns nothing when any directive is invalid: then none of them applies.
    static std::optional<LogFilter> parse(std::string_view directives);

    // The level for a target: its own directive, else that of the nearest
    // enclosing module ("tessaline_core" covers "tessaline_core::run"), else
    // the bare level, else info.
    spdlog::level::level_enum level_for(std::string_view target) const;

    // The most detailed level that any target may log at.
    spdlog::level::level_enum most_detailed() const;

private:
    spdlog::level::level_enum default_level_ = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

}  // namespace tessaline
