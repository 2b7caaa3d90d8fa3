#pragma once
// UTF-8 reading and the Unicode White_Space set that every line function of
// the G-code library trims and skips. Texts are UTF-8 in std::string_view;
// invalid bytes never stop a reader: each counts as one character that is
// not white space.

#include <cstddef>
#include <string_view>

namespace cnc::gcode {

// One decoded character: its code point (U+FFFD for an invalid byte) and the
// count of bytes it takes (1 for an invalid byte).
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};

// The character that starts at `offset` (which must be below text.size()).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedChar decode_utf8_at(std::string_view text, std::size_t offset) noexcept;

// The character that ends just before `end` (which must be above 0), read
// backwards with the same rules as decode_utf8_at.
DecodedChar decode_utf8_before(std::string_view text, std::size_t end) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Unicode's White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
namespace detail {
bool is_non_ascii_white_space(char32_t code_point) noexcept;
}
inline bool is_unicode_white_space(char32_t code_point) noexcept {
    if (code_point < 0x80) return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
    return detail::is_non_ascii_white_space(code_point);
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept;
std::string_view trim_unicode_white_space_start(std::string_view text) noexcept;
std::string_view trim_unicode_white_space_end(std::string_view text) noexcept;

}  // namespace cnc::gcode
