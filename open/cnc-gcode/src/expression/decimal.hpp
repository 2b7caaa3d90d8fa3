#pragma once
// Reading the numeric texts of the language: decimal literals to the nearest
// double, and radix digits accumulated as JavaScript does.

#include <string_view>

namespace cnc::gcode::expression_detail {

// The value 0..35 of an ASCII digit or letter, or -1.
int digit_value(char32_t c);

// Reads an already-checked unsigned decimal literal (digits, optional "."
// and digits, optional exponent) as the nearest double; too large gives
// infinity, too small zero.
double read_decimal(std::string_view literal);

// The length of the longest prefix of `text` that is an unsigned decimal
// literal: digits with at most one ".", at least one digit, then an exponent
// only when it has digits. 0 when there is none.
std::size_t decimal_prefix_length(std::string_view text);

}  // namespace cnc::gcode::expression_detail
