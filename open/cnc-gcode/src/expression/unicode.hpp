#pragma once
// Code points and Unicode properties for the expression language. The
// properties come from ICU so that they match Unicode, not a hand-made table.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cnc::gcode::expression_detail {

// Decodes UTF-8; each byte of an ill-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);
// Number of code points, counted as decode_utf8 does.
std::size_t code_point_count(std::string_view text);
// Decodes the code point at byte position i and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Unicode White_Space.
bool is_white_space(char32_t c);
// JavaScript's white space: White_Space and U+FEFF.
inline bool is_js_space(char32_t c) { return c == 0xFEFF || is_white_space(c); }
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);

// Full Unicode case mappings (root locale): "ß" upper-cases to "SS", a
// final capital sigma lower-cases to a final small sigma.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// Compares two texts by their UTF-16 code units: negative, zero or positive.
int compare_utf16(std::string_view a, std::string_view b);

}  // namespace cnc::gcode::expression_detail
