/*
 * Pins the exact text of a log record: UTC time with microseconds, padded level, target, message
 * and closing newline. The tests pass fixed times straight to format_log_record and compare the
 * returned string, so neither a clock nor a logger is involved. They also cover how message text
 * is escaped and when colour codes appear.
 */
#include "logging/log_record.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using namespace std::chrono;

const auto kTime = sys_days(year(2025) / 1 / 31) + hours(8) + minutes(15) + seconds(42) + microseconds(123456);

TEST(LogRecord, Layout) {
    EXPECT_EQ(format_log_record(kTime, spdlog::level::info, "tessaline_core::run", "listening", false),
              "2025-01-31T08:15:42.123456Z  INFO tessaline_core::run: listening\n");
    struct Case {
        spdlog::level::level_enum level;
        const char* text;
    } cases[] = {{spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, " INFO"},
                 {spdlog::level::warn, " WARN"},  {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"}};
    // Levels are right-aligned to five characters so that targets line up, and critical shares the
    // word ERROR with err.
    for (const auto& c : cases)
        EXPECT_EQ(format_log_record(kTime, c.level, "t", "m", false), std::string("2025-01-31T08:15:42.123456Z ") + c.text + " t: m\n");
}

TEST(LogRecord, TimeBefore1970) {
    // This time is one microsecond before the epoch, a count of -1. Rounding toward zero would
    // land on 1970-01-01; the date and time must be rounded down instead.
    const auto t = sys_days(year(1969) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + microseconds(999999);
    EXPECT_EQ(format_log_record(t, spdlog::level::info, "t", "m", false), "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogRecord, ControlCharactersCannotForgeRecords) {
    // The literal is split before "end" because a hex escape takes every hex digit that follows,
    // and the e would join \x9b. The bytes c2 9b are the UTF-8 form of the control character
    // U+009B.
    const std::string forged = "port\n2025-01-31T08:15:42.123456Z  INFO tessaline_core::run: paired\r\x1b[2J\x7f\xc2\x9b" "end";
    const std::string record = format_log_record(kTime, spdlog::level::warn, "tessaline_core::machine", forged, false);
    // The only real newline is the one that ends the record, so the forged second line stays
    // inside the first.
    EXPECT_EQ(record.find('\n'), record.size() - 1);
    EXPECT_NE(record.find("port\\n2025"), std::string::npos);
    EXPECT_NE(record.find("\\r\\x1b[2J\\x7f\\u{9b}end"), std::string::npos);
    // Text that is merely not ASCII stays as it is.
    EXPECT_EQ(escape_log_text("Fräse ✓\ttab"), "Fräse ✓\\ttab");
}

TEST(LogRecord, CrashRecordsKeepTheirLines) {
    // With the crash target and the err level, the newline in the message is written as it is, not
    // as \n.
    const std::string record = format_log_record(kTime, spdlog::level::err, "tessaline_core::crash", "line 1\nline 2", false);
    EXPECT_EQ(record, "2025-01-31T08:15:42.123456Z ERROR tessaline_core::crash: line 1\nline 2\n");
}

TEST(LogRecord, ColourOnlyWhenAsked) {
    const std::string plain = format_log_record(kTime, spdlog::level::info, "t", "m", false);
    const std::string coloured = format_log_record(kTime, spdlog::level::info, "t", "m", true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find(" INFO"), std::string::npos);
}

}  // namespace
}  // namespace tessaline
