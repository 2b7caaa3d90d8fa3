/*
 * Builds the text of one log record. format_log_record splits the time into UTC date and clock
 * fields, passes the message through escape_log_text, and joins stamp, level, target and text,
 * with ANSI colour codes if asked. The functions share no state, so several threads may format at
 * once.
 */
#include "logging/log_record.hpp"

#include <fmt/format.h>

namespace tessaline {

std::string escape_log_text(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
        // below, which would turn ordinary UTF-8 text into escapes.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += keep_line_feeds ? "\n" : "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F) include CSI, which terminals obey too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // The leading blank pads the name to five characters, so that targets line up.
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
    }
}

namespace {

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
    }
}

}  // namespace

std::string format_log_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                              std::string_view target, std::string_view message, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t fraction = micros % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative fraction. One
    // microsecond before the epoch gives 0 and -1, corrected here to second -1 and fraction
    // 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    // Rounding down to the day keeps in_day within 0..86399: second -1 falls in day -1, so in_day
    // is -1 + 86400 = 86399, printed as 23:59:59.
    const auto day_point = sys_days(floor<days>(sys_seconds(std::chrono::seconds(seconds))));
    const year_month_day date(day_point);
    const std::int64_t in_day = seconds - duration_cast<std::chrono::seconds>(day_point.time_since_epoch()).count();
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                          in_day / 3600, in_day / 60 % 60, in_day % 60, fraction);
    // Only the crash target keeps its line feeds; for other targets a message stays on one line.
    const std::string text = escape_log_text(message, target == "tessaline_core::crash");
    if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, text);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level),
                       level_text(level), target, text);
}

}  // namespace tessaline
