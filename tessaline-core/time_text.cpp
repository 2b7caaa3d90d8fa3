/*
 * Converts between milliseconds since 1970 and UTC date text, with its own calendar arithmetic.
 * Formatting splits the milliseconds into seconds, days and a time of day with divisions that
 * round down, then turns the day number into a date. Parsing reads the fields from left to right
 * through a cursor, checks their ranges and goes the opposite way. The two calendar functions are
 * inverses over one day count, so a change to one needs the matching change in the other.
 */
#include "time_text.hpp"

#include <chrono>
#include <fmt/format.h>

namespace tessaline {
namespace {

// Proleptic Gregorian calendar over plain integers, so that negative years
// work like the others (H. Hinnant's days-from-civil algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 falls in year 1969:
    // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and yoe
    // 399, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before the division by 365. On the last day of an
    // era, doe 146096, they leave 145999 and so year 399; without the last one it would be 146000
    // and year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // mp 10 and 11 are January and February, which belong to the next calendar year.
    return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; the parser checks it first.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Plain division rounds toward zero; this rounds down, so that times before 1970 land in the right
// second and day: -1 over 1000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr std::int64_t kFirstSecond = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;    // 9999-12-31T23:59:59Z

// A cursor over the text that reads fixed-width digit fields.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    // On failure neither pos nor out changes. pos never passes the end, so the subtraction cannot
    // wrap.
    bool digits(std::size_t count, unsigned& out) {
        if (text.size() - pos < count) return false;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    bool at_end() const { return pos == text.size(); }
    std::optional<char> peek() const {
        if (pos >= text.size()) return std::nullopt;
        return text[pos];
    }
};

}  // namespace

std::int64_t wall_clock_ms() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns / 1'000'000;
}

WallClock system_wall_clock() { return [] { return wall_clock_ms(); }; }

std::string format_timestamp_ms(std::int64_t ms) {
    std::int64_t seconds = floor_div(ms, 1000);
    // The remainder, without multiplying back: seconds × 1000 overflows for
    // the smallest times.
    std::int64_t millis = ms % 1000;
    // Matches the rounding down of the seconds: -1 ms is second -1 plus 999 ms, written
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) millis += 1000;
    if (seconds < kFirstSecond || seconds > kLastSecond) {
        seconds = 0;
        millis = 0;
    }
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const Civil date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                       in_day / 3600, in_day / 60 % 60, in_day % 60, millis);
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
    Reader r{text};
    unsigned year, month, day, hour, minute, second;
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    auto separator = r.peek();
    // A byte from 0x80 up would be a piece of a multi-byte character, not a separator.
    if (!separator || static_cast<unsigned char>(*separator) >= 0x80) return std::nullopt;
    ++r.pos;
    if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::int64_t nanos = 0;
    if (r.literal('.')) {
        std::size_t count = 0;
        while (auto c = r.peek()) {
            if (*c < '0' || *c > '9') break;
            // Digits past the ninth are read but dropped; a shorter fraction is padded below, so
            // ".5" becomes 500000000.
            if (count < 9) nanos = nanos * 10 + (*c - '0');
            ++count;
            ++r.pos;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    if (r.literal('Z') || r.literal('z')) {
    } else {
        auto sign = r.peek();
        if (!sign || (*sign != '+' && *sign != '-')) return std::nullopt;
        ++r.pos;
        unsigned off_hour, off_minute;
        if (!r.digits(2, off_hour) || !r.literal(':') || !r.digits(2, off_minute)) return std::nullopt;
        if (off_hour > 23 || off_minute > 59) return std::nullopt;
        // The offset is what local time is ahead of UTC, so it is subtracted later: 01:00+02:00 is
        // 23:00 UTC on the day before.
        offset_seconds = (static_cast<std::int64_t>(off_hour) * 3600 + off_minute * 60) * (*sign == '-' ? -1 : 1);
    }
    if (!r.at_end()) return std::nullopt;

    const std::int64_t days = days_from_civil(year, month, day);
    bool leap_second = second == 60;
    // Second 60 is counted as 59, which keeps the time inside its own day for the month-end check.
    // 2016-12-31T23:59:60Z ends up as 23:59:59.999.
    std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + (leap_second ? 59 : second) - offset_seconds;
    if (leap_second) {
        // Only the last second of a UTC month can be a leap second.
        const std::int64_t utc_days = floor_div(seconds, 86400);
        const std::int64_t utc_in_day = seconds - utc_days * 86400;
        const Civil utc = civil_from_days(utc_days);
        if (utc_in_day != 86399 || utc.day != days_in_month(utc.year, utc.month)) return std::nullopt;
        nanos = 999'999'999;
    }
    // Seconds of the year 9999 times a billion exceed 64 bits, hence the wider type.
    const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
    return static_cast<std::int64_t>(total / 1'000'000);  // truncates toward zero
}

}  // namespace tessaline
