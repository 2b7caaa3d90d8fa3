#include "time_text.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace tessaline {
namespace {

TEST(FormatTimestamp, KnownValues) {
    struct Case {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1738311342123, "2025-01-31T08:15:42.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "1970-01-01T00:00:00.000Z"},
        {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
        {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62198755200000, "-001-01-01T00:00:00.000Z"},
        {-377705116800000, "-9999-01-01T00:00:00.000Z"},
        {-377705116800001, "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp_ms(c.ms), c.text) << c.ms;
}

TEST(ParseTimestamp, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01 00:00:01.9999Z", 1999},
        {"1970-01-01t00:00:00z", 0},
        {"1970-01-01_00:00:00.5-00:30", 1800500},
        {"2025-01-31T08:15:42.1234567891234Z", 1738311342123},
        {"1969-12-31T23:59:59.9995Z", 0},  // remainder dropped toward zero
        {"1969-12-31T23:59:59.999Z", -1},
        {"2016-12-31T23:59:60Z", 1483228799999},
        {"2017-01-01T00:59:60+01:00", 1483228799999},
        {"2016-12-30T23:59:60Z", std::nullopt},  // not the last day of a month
        {"2016-12-31T22:59:60Z", std::nullopt},
        {"1970-01-01T00:00:00", std::nullopt},
        {"1970-01-01T00:00:00Z ", std::nullopt},
        {"1970-02-30T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2000-02-29T00:00:00Z", 951782400000},
        {"1970-13-01T00:00:00Z", std::nullopt},
        {"1970-01-01T24:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00.Z", std::nullopt},
        {"1970-01-01T00:00:00+24:00", std::nullopt},
        {"1970-01-01T00:00:00+01", std::nullopt},
        {"1970-01-01\xc3\xa9" "00:00:00Z", std::nullopt},
        {"70-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
}

TEST(TimeText, RoundTripsOverEveryFourDigitYear) {
    constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01
    constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31, last millisecond
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> any(kFirst, kLast);
    std::vector<std::int64_t> values = {kFirst, kLast, 0, -1, 1, 951782400000, 951868799999};
    for (int i = 0; i < 20000; ++i) values.push_back(any(random));
    for (std::int64_t ms : values) {
        const std::string text = format_timestamp_ms(ms);
        ASSERT_EQ(text.size(), 24u) << ms;
        ASSERT_EQ(parse_timestamp_ms(text), ms) << text;
    }
}

TEST(WallClock, ReadsTheSystemClock) {
    const auto before = wall_clock_ms();
    const auto clock = system_wall_clock();
    const auto now = clock();
    EXPECT_GE(now, before);
    EXPECT_GT(now, 1'700'000'000'000);
}

}  // namespace
}  // namespace tessaline
