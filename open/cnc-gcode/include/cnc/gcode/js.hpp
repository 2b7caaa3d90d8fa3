#pragma once
// Numbers written the way JavaScript writes them. Every number that goes into
// a G-code line, a macro expansion or a value compared with an app's output
// must read character for character as JavaScript's String(x) and
// x.toFixed(n) give it. Pure functions: no locale, no state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cnc::gcode {

// JavaScript's Number.prototype.toString() in radix 10: shortest round-trip
// digits, positional for 1e-6 <= |x| < 1e21, else "d.ddde+n" / "d.ddde-n";
// "NaN", "Infinity", "-Infinity"; both zeros give "0".
std::string js_number_to_string(double x);

// The largest digit count that js_to_fixed honours; larger counts are a
// caller's mistake and are treated as this one.
inline constexpr unsigned kMaxFixedDigits = 65534;

// JavaScript's x.toFixed(digits): the exact binary value rounded to nearest,
// exact ties away from zero (0.125 -> "0.13"). Non-finite values and
// |x| >= 1e21 give js_number_to_string(x). "-" exactly when x < 0, so -0
// gives "0.00" while -0.0001 gives "-0.00".
std::string js_to_fixed(double x, unsigned digits);

// The number read back from js_to_fixed(x, digits).
double js_round(double x, unsigned digits);

// js_to_fixed with trailing zeros (then a trailing point) removed from a
// positional text; exponent forms (1.2e+30) are kept whole; "-0" becomes "0".
std::string format_compact_number(double x, unsigned max_decimals);

// A coordinate in the machine's units: 0 millimetres (3 decimals), 1 inches
// (4 decimals).
std::string format_coordinate(double x, unsigned units);

// A plain decimal number: Unicode white space around it, at most one leading
// sign, then only ASCII digits and at most one ".". An empty (or blank) text
// reads as 0. No exponent, no "Infinity", no hexadecimal.
std::optional<double> parse_number_strict(std::string_view text);

// An unsigned decimal literal that is the whole text: digits with at most one
// ".", at least one digit, then an optional exponent ("e" or "E", an optional
// sign, digits). The nearest double (infinity when too large, zero when too
// small); none for any other text ("1e", "0x10", "1_0", "inf", "").
std::optional<double> read_decimal_literal(std::string_view text);

// Digits after the last "." when every character after it is an ASCII digit;
// 0 otherwise.
std::size_t count_decimal_places(std::string_view number_text);

}  // namespace cnc::gcode
