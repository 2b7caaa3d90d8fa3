#pragma once
// Bounds that keep a hostile macro from exhausting the stack or the memory of
// the thread that expands it. Ordinary macros stay far below each of them.

#include <cstddef>

namespace cnc::gcode {

// Nesting of brackets, parentheses, unary operators, calls and template
// substitutions, counted while parsing and evaluating.
inline constexpr std::size_t kMaxNestingDepth = 256;
// Height of an expression tree (a long chain such as 1+1+...+1 is one node
// higher per operator), and nesting of arrays and objects inside a value.
inline constexpr std::size_t kMaxTreeHeight = 1024;
inline constexpr std::size_t kMaxValueDepth = 256;
// Size of one value, and of all the variables of a macro run together:
// bytes of text plus kValueNodeUnits for every value, element and entry.
inline constexpr std::size_t kMaxValueUnits = std::size_t{1} << 24;
inline constexpr std::size_t kValueNodeUnits = 16;
// Units of all the values that one evaluation computes, added up as they are
// made: reading a variable copies it, and an expression can hold many copies
// at once ([v, v, v], or v == (v == (v == v))), so the sum bounds its memory.
inline constexpr std::size_t kMaxEvaluationUnits = 4 * kMaxValueUnits;
// An index assignment may grow an array to at most this many elements.
inline constexpr std::size_t kMaxArrayLength = 65536;

}  // namespace cnc::gcode
