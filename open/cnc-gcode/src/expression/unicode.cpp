/*
 * Turns UTF-8 text into code points and back, and builds character tests, case mapping and text
 * comparison on top of that. Every walk over a text goes through next_code_point(), so counting,
 * decoding, trimming and comparing agree on where a character ends, even in ill-formed input. ICU
 * supplies the properties and case mappings, and text on its way to ICU is first passed through
 * the same decoder.
 */
#include "expression/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "cnc/gcode/unicode_text.hpp"

namespace cnc::gcode::expression_detail {

// Expects i to be inside the text; the loops here test that before each call and rely on i growing
// each time to come to an end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const DecodedChar decoded = decode_utf8_at(text, i);
    i += decoded.length;
    return decoded.code_point;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
    return count;
}

// c must be a Unicode scalar value. The first byte carries the length and the top bits, each
// further byte six bits: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) { return is_unicode_white_space(c); }

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    // Wider than the digits 0 to 9: the Roman numeral U+2167 and the fraction U+00BD count as
    // well.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    // Go through our own decoder so that ill-formed bytes map the same way
    // everywhere in the language.
    const std::string clean = encode_utf8(decode_utf8(text));
    // ICU takes the length as a 32-bit signed number, so the text must be shorter than 2 GiB.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

}  // namespace

std::string to_upper_full(std::string_view text) {
    auto u = from_utf8(text);
    // The root locale keeps the result independent of the machine's language settings; "i" becomes
    // "I" even on a Turkish system. The result may be longer than the input.
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string to_lower_full(std::string_view text) {
    auto u = from_utf8(text);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

int compare_utf16(std::string_view a, std::string_view b) {
    // A code point's UTF-16 units: supplementary characters start with a
    // lead surrogate (0xD800..0xDBFF), which sorts below U+E000..U+FFFF.
    const auto units = [](char32_t c, char16_t& first, char16_t& second) {
        if (c < 0x10000) {
            first = static_cast<char16_t>(c);
            return 1;
        }
        const char32_t v = c - 0x10000;
        first = static_cast<char16_t>(0xD800 + (v >> 10));
        second = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        return 2;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    char16_t pending_a = 0;
    char16_t pending_b = 0;
    bool has_a = false;
    bool has_b = false;
    while (true) {
        char16_t ua = 0;
        char16_t ub = 0;
        if (has_a) {
            ua = pending_a, has_a = false;
        } else if (i < a.size()) {
            // A supplementary character yields two units, so the second is parked and used on the
            // next round before more text is decoded. U+1F600 gives D83D then DE00, so it sorts
            // below U+FF5E although its code point is larger.
            if (units(next_code_point(a, i), ua, pending_a) == 2) has_a = true;
        } else if (!has_b && j >= b.size()) {
            // Both texts ended together without a difference. If only a has ended it is a proper
            // prefix of b and sorts first.
            return 0;
        } else {
            return -1;
        }
        if (has_b) {
            ub = pending_b, has_b = false;
        } else if (j < b.size()) {
            if (units(next_code_point(b, j), ub, pending_b) == 2) has_b = true;
        } else {
            return 1;
        }
        if (ua != ub) return ua < ub ? -1 : 1;
    }
}

}  // namespace cnc::gcode::expression_detail
