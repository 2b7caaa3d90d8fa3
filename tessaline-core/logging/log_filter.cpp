/*
 * Decides how detailed the records of a target may be. A filter holds one default level and a list
 * of target directives: parse fills both from text, from_verbosity sets only the default, and the
 * lookups read them without changing anything. Parsing works on a local filter, so a bad directive
 * yields nothing rather than a half-filled filter.
 */
#include "logging/log_filter.hpp"

#include <algorithm>

namespace tessaline {
namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    using namespace spdlog::level;
    static constexpr std::pair<std::string_view, level_enum> kNames[] = {
        {"trace", trace}, {"debug", debug}, {"info", info}, {"warn", warn}, {"warning", warn},
        {"err", err}, {"error", err}, {"critical", critical}, {"off", off},
    };
    // The match is exact, case included, so "INFO" is no level and makes parse fail.
    for (const auto& [name, level] : kNames)
        if (name == text) return level;
    return std::nullopt;
}

// Refuses the empty name, and with it a directive such as "=debug". A blank inside a name fails
// too, since parse trims only the ends.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

LogFilter LogFilter::from_verbosity(unsigned verbosity) {
    LogFilter filter;
    filter.default_level_ = verbosity == 0   ? spdlog::level::info
                            : verbosity == 1 ? spdlog::level::debug
                                             : spdlog::level::trace;
    return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    LogFilter filter;
    bool any = false;
    // Each round takes the text up to the next comma, or all the rest when there is none. Blank
    // pieces are skipped, so "debug,," equals "debug", and a later bare level replaces an earlier
    // one.
    while (true) {
        const auto comma = directives.find(',');
        const std::string_view directive = trim_blanks(directives.substr(0, comma));
        if (!directive.empty()) {
            const auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(directive);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
            } else {
                const auto target = trim_blanks(directive.substr(0, eq));
                auto level = parse_level(trim_blanks(directive.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                filter.targets_.emplace_back(std::string(target), *level);
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // Blanks and commas alone count as no filter, which makes init_logging fall back to the
    // verbosity.
    if (!any) return std::nullopt;
    return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    std::size_t best_length = 0;
    std::optional<spdlog::level::level_enum> best;
    for (const auto& [name, level] : targets_) {
        // Requiring "::" after the name keeps "tessaline_core" from covering "tessaline_core2".
        const bool covers = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        // The longest covering name wins. Two covering names of equal length are the same name,
        // and >= then lets the later directive win.
        if (covers && (!best || name.size() >= best_length)) {
            best = level;
            best_length = name.size();
        }
    }
    return best.value_or(default_level_);
}

spdlog::level::level_enum LogFilter::most_detailed() const {
    auto level = default_level_;
    // spdlog numbers its levels upward from trace to off, so the smallest is the most detailed.
    for (const auto& entry : targets_) level = std::min(level, entry.second);
    return level;
}

}  // namespace tessaline
