/*
 * Checks white space classification, trimming and UTF-8 validation at the edges of what each
 * accepts; trimming must also cope with bytes that are not valid UTF-8.
 */
#include "cnc/gcode/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cnc::gcode {
namespace {

TEST(UnicodeWhiteSpace, IsExactlyTheWhiteSpaceProperty) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,  0x85,  0xA0, 0x1680, 0x2000, 0x2005,
                              0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours just outside the accepted ranges, and invisible characters such as 0x200B and
    // 0xFEFF that lack the property.
    const char32_t other[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0xFEFF, 0xFFFD, 0x10FFFF};
    for (char32_t c : other) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeWhiteSpace, TrimsBothEndsOfAnyBytes) {
    // In the stray lead byte case the last three bytes form U+2000 and go, while the first 0xe2
    // stays.
    struct {
        std::string text;
        std::string trimmed;
    } const cases[] = {
        {"  a b  ", "a b"},
        {"\u3000\u2028a\u00a0\u0085", "a"},
        {"\xe2\x80", "\xe2\x80"},                  // a cut-off sequence is not white space
        {"a\xe2\xe2\x80\x80", "a\xe2"},            // a valid space after a stray lead byte
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
        {"\ufeffa", "\ufeffa"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("plain ascii that is longer than eight bytes"));
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf \xef\xbf\xbd"));
    // Overlong forms, a surrogate, a value above 0x10FFFF, a five-byte form, a lone continuation
    // byte, and a lead byte cut off after eight ASCII bytes.
    for (const char* bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                            "\x80", "abcdefgh\xc2"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace cnc::gcode
