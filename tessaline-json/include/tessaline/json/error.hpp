#pragma once
// The reader's fault: one message in the reader's own words, and the place in
// the text where reading stopped when the fault was met while reading text.

#include <cstddef>
#include <expected>
#include <string>

namespace tessaline::json {

struct Error {
  std::string message;
  // Line from 1, column counted in bytes from the start of that line (0
  // before its first byte). Line 0: the fault has no place (read from a value).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // "{message} at line {line} column {column}", or the bare message.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tessaline::json
