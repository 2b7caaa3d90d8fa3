#pragma once
// Wall-clock time and the time text of the state files:
// YYYY-MM-DDTHH:MM:SS.mmmZ, always UTC, always three fraction digits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// Milliseconds since 1970-01-01T00:00:00Z from the system clock.
std::int64_t wall_clock_ms();

// The clock handed to the parts that stamp times, so that tests can set it.
// Callable from any thread.
using WallClock = std::function<std::int64_t()>;
WallClock system_wall_clock();

// The time text of ms. Times outside the years -9999 to 9999 are written as
// 1970-01-01T00:00:00.000Z.
std::string format_timestamp_ms(std::int64_t ms);

// The Unix milliseconds of an RFC 3339 date-time ("Z" or a numeric offset is
// required; any one ASCII character may separate date and time), or nothing.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

}  // namespace tessaline
