#pragma once

#include <cstdint>

namespace tessaline::json::detail {

// Whether any of eight bytes is a quotation mark, a backslash or a control
// character: the bytes a JSON string cannot hold as they are. Plain runs of a
// string are passed over eight bytes at a time when reading and writing.
inline bool has_special(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t quote = v ^ (ones * '"');
  const std::uint64_t backslash = v ^ (ones * '\\');
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  const std::uint64_t control = (v - ones * 0x20) & ~v;
  return ((zero_quote | zero_backslash | control) & highs) != 0;
}

}  // namespace tessaline::json::detail
