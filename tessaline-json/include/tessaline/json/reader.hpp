#pragma once
// The strict reader: one JSON text (RFC 8259) into a `Value`.
//
// - White space is space, tab, LF and CR only; a byte-order mark is refused
//   ("expected value at line 1 column 1").
// - After the value only white space may follow ("trailing characters").
// - Nesting stops at `kMaxDepth` levels of arrays and objects: the next level is
//   "recursion limit exceeded". The reader never recurses deeper than that.
// - A name repeated in an object keeps its last value (typed records read from
//   text refuse repeats of the names they know; see record.hpp).
// - Strings must be UTF-8; escapes are resolved, lone surrogates refused.
// - Integers keep all 64 bits; other numbers are read correctly rounded, an
//   overflow is "number out of range", an underflow gives zero.
// The first fault ends the read; its message and place are in the `Error`.

#include <cstddef>
#include <string_view>

#include "tessaline/json/error.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {

// Levels of arrays and objects that a text may hold; the 128th fails.
inline constexpr std::size_t kMaxDepth = 127;

[[nodiscard]] Result<Value> parse(std::string_view text);

}  // namespace tessaline::json
