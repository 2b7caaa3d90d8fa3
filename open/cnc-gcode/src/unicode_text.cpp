/*
 * Decodes UTF-8 one code point at a time, forwards from an offset or backwards from an end, and
 * builds validation and white space trimming on those two steps. The backward step looks for a
 * candidate lead byte and hands it to the forward decoder, so both directions apply the same
 * rules. Malformed input gives U+FFFD with length 1, which keeps the scanning loops moving.
 * Callers must pass an offset below the size, or an end above zero.
 */
#include "cnc/gcode/unicode_text.hpp"

#include <unicode/uchar.h>

namespace cnc::gcode {

namespace {

// Length 1 tells this apart from a real U+FFFD in the text, which takes three bytes.
constexpr DecodedChar kInvalid{0xFFFD, 1};

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t offset) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
    const std::size_t left = text.size() - offset;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return kInvalid;
    }
    if (left < length) return kInvalid;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(p[i])) return kInvalid;
        code_point = (code_point << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the last code point: E0 80 80 decodes to
    // 0, below the minimum 0x800.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return kInvalid;
    }
    return {code_point, length};
}

DecodedChar decode_utf8_before(std::string_view text, std::size_t end) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (p[end - 1] < 0x80) return {p[end - 1], 1};
    // Look back over at most three continuation bytes for the lead byte
    // whose sequence ends exactly at `end`.
    std::size_t start = end - 1;
    for (std::size_t back = 0; back < 3 && start > 0 && is_continuation(p[start]); ++back) --start;
    const DecodedChar decoded = decode_utf8_at(text.substr(0, end), start);
    // A mismatch means stray continuation bytes: for 41 A9 the search stops at 41, whose length 1
    // is not 2.
    if (decoded.length == end - start) return decoded;
    return kInvalid;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Eight ASCII bytes at a time: most program text is plain ASCII.
        while (i + 8 <= n) {
            unsigned long long word;
            __builtin_memcpy(&word, text.data() + i, 8);
            // A set top bit marks a non-ASCII byte somewhere in the word; the code below then
            // steps byte by byte towards it.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const DecodedChar decoded = decode_utf8_at(text, i);
        if (decoded.code_point == 0xFFFD && decoded.length == 1) return false;
        i += decoded.length;
    }
    return true;
}

bool detail::is_non_ascii_white_space(char32_t code_point) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar decoded = decode_utf8_at(text, i);
        // A malformed byte reads as U+FFFD, which is not white space, so trimming stops there and
        // keeps it.
        if (!is_unicode_white_space(decoded.code_point)) break;
        i += decoded.length;
    }
    return text.substr(i);
}

std::string_view trim_unicode_white_space_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const DecodedChar decoded = decode_utf8_before(text, end);
        if (!is_unicode_white_space(decoded.code_point)) break;
        end -= decoded.length;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

}  // namespace cnc::gcode
