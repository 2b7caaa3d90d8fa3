/*
 * Checks the steps that take a program line from raw bytes to words, macro instructions and
 * rewritten text. Tables fix the results for decoding, comment stripping, tokenising, lines
 * starting with %, waits and tool changes. The wait conversion is also run against a slower,
 * simpler reading on random arguments, so a faster implementation can be changed without losing
 * agreement. The lookups at the end work on the tokeniser's own output.
 */
#include "cnc/gcode/gcode.hpp"

#include "cnc/gcode/js.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace cnc::gcode {
namespace {

// Valid UTF-8 comes back as a view of the caller's bytes, so those must outlive the LineText.
// Otherwise each byte becomes the character of the same number: 0xb0 turns into U+00B0, written c2
// b0.
TEST(DecodeLineText, BorrowsValidUtf8AndDecodesOtherBytesAsLatin1) {
    const std::string utf8 = "G1 X1 (\xc2\xb0 \xe2\x82\xac \xf0\x9f\x98\x80)";
    const LineText same = decode_line_text(utf8);
    EXPECT_TRUE(same.is_borrowed());
    // The same address proves that nothing was copied.
    EXPECT_EQ(same.view().data(), utf8.data());

    struct {
        std::string bytes;
        std::string text;
    } const cases[] = {
        {"\xb0", "\xc2\xb0"},
        {"G0 \xff\x80", "G0 \xc3\xbf\xc2\x80"},
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},          // an overlong "/"
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
        {"\xe2\x82", "\xc3\xa2\xc2\x82"},          // cut short
        {"ok \xc2\xb0 \xb0", "ok \xc3\x82\xc2\xb0 \xc2\xb0"},  // one bad byte decodes the whole line byte by byte
    };
    for (const auto& c : cases) {
        const LineText text = decode_line_text(c.bytes);
        EXPECT_FALSE(text.is_borrowed());
        EXPECT_EQ(text.view(), c.text);
    }
    const std::vector<std::uint8_t> raw{0x47, 0xb0};
    EXPECT_EQ(decode_line_text(std::span<const std::uint8_t>(raw)).view(), "G\xc2\xb0");
    // A moved text has to view its own storage. Short strings usually live inside the string
    // object, so an address kept from before the move would point into the old one.
    LineText moved = decode_line_text(std::string_view("\xb0"));
    const LineText copy = std::move(moved);
    EXPECT_EQ(copy.view(), "\xc2\xb0");
}

// Parentheses nest, and a semicolon inside them doesn't end the line, so "G1 (a;b) X2" keeps X2.
// An unclosed "(" drops the rest and a stray ")" just vanishes. Blanks on both sides of a removed
// comment stay, hence the double spaces.
TEST(StripComments, DropsParenthesesAndSemicolonsAndTrims) {
    struct {
        const char* line;
        const char* result;
    } const cases[] = {
        {"G1 X1 (move) Y2 ; end", "G1 X1  Y2"},
        {"(a (nested) comment) G0", "G0"},
        {"G1 (a;b) X2", "G1  X2"},
        {"G0 ) X1", "G0  X1"},
        {"; only a comment", ""},
        {"\u3000G0 X1\u00a0", "G0 X1"},
        {"G0 (unclosed X1", "G0"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_comments(c.line), c.result) << c.line;
}

// number is empty when the characters after the letter don't form a number; text still holds them,
// as in "-1.5-2".
struct ExpectedWord {
    char letter;
    std::optional<double> number;
    std::string text;
};

// A leading N word is dropped as a line number, but a later one is kept. Blanks inside a number
// don't split it: "X 1 0" is X10. Lines starting with $ give no words except for the part after
// "$J=", and words after a "{" or "%" are not read. A letter with nothing after it gives no word,
// while "Y." gives one without a number.
TEST(TokenizeWords, SplitsLinesIntoWords) {
    struct {
        const char* line;
        std::vector<ExpectedWord> words;
    } const cases[] = {
        {"g1x10.5 y-2", {{'G', 1, "1"}, {'X', 10.5, "10.5"}, {'Y', -2, "-2"}}},
        {"N10 G0 N20", {{'G', 0, "0"}, {'N', 20, "20"}}},
        {"X", {}},
        {"X-1.5-2", {{'X', std::nullopt, "-1.5-2"}}},
        {"G1 F100 *57", {{'G', 1, "1"}, {'F', 100, "100"}}},
        {"%msg hi", {}},
        {"$$", {}},
        {"$H", {}},
        {"$J=G91X1F100", {{'G', 91, "91"}, {'X', 1, "1"}, {'F', 100, "100"}}},
        {"G 1 X 1 0", {{'G', 1, "1"}, {'X', 10, "10"}}},
        {"G0\u00a0X\u20031", {{'G', 0, "0"}, {'X', 1, "1"}}},
        {"G0 X1 {expr} Y2", {{'G', 0, "0"}, {'X', 1, "1"}}},
        {"G0 X1 % Y2", {{'G', 0, "0"}, {'X', 1, "1"}}},
        {"X+.5 Y. Z-", {{'X', 0.5, "+.5"}, {'Y', std::nullopt, "."}, {'Z', std::nullopt, "-"}}},
        {"\xc3\xa9X1 #1 =2", {{'X', 1, "1"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto words = tokenize_words(c.line);
        // The loop indexes both lists with one counter, so a difference in length must stop the
        // test here.
        ASSERT_EQ(words.size(), c.words.size()) << c.line;
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].letter, c.words[i].letter) << c.line;
            EXPECT_EQ(words[i].number, c.words[i].number) << c.line;
            EXPECT_EQ(words[i].text, c.words[i].text) << c.line;
        }
        // parse_words has to find the same number of words but leaves their text empty.
        const auto bare = parse_words(c.line);
        ASSERT_EQ(bare.size(), words.size());
        for (const Word& w : bare) EXPECT_TRUE(w.text.empty());
    }
}

// The % must be the very first character, so " %msg x" is no macro line. msg and wait match in
// either case, but only as whole words: "%msgbox" and "%msg_" are statements. A comment is cut
// before the argument is taken, which leaves "%wait;2" without one.
TEST(ParseMacroLine, RecognisesMessagesWaitsAndStatements) {
    using Kind = MacroLine::Kind;
    struct {
        const char* line;
        std::optional<MacroLine> result;
    } const cases[] = {
        {"G1 X2", std::nullopt},
        {" %msg x", std::nullopt},
        {"", std::nullopt},
        {"%MSG Hello ; note", MacroLine{Kind::Message, "Hello"}},
        {"%msg", MacroLine{Kind::Message, ""}},
        {"%msg\u00a0caf\u00e9", MacroLine{Kind::Message, "caf\u00e9"}},
        {"%wait", MacroLine{Kind::Wait, ""}},
        {"%Wait 2.5", MacroLine{Kind::Wait, "2.5"}},
        {"%x = 1", MacroLine{Kind::Statement, "x = 1"}},
        {"%", MacroLine{Kind::Statement, ""}},
        {"%msgbox", MacroLine{Kind::Statement, "msgbox"}},
        {"%waiting", MacroLine{Kind::Statement, "waiting"}},
        {"%msg_", MacroLine{Kind::Statement, "msg_"}},
        {"%wait;2", MacroLine{Kind::Wait, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_macro_line(c.line), c.result) << c.line;
}

// The longest leading part that reads as a number counts, so "1.5s" is 1.5 and "1.2.3" is 1.2. No
// number, or zero, means 0.5. That choice is made before rounding to three decimals: "0" gives
// 0.5, but "0.0004" isn't zero and ends as 0.
TEST(WaitToDwell, TurnsTheArgumentIntoSeconds) {
    struct {
        std::string argument;
        const char* dwell;
    } const cases[] = {
        {"", "G4 P0.5"},
        {"2", "G4 P2"},
        {"1.23456", "G4 P1.235"},
        {"0", "G4 P0.5"},
        {"0.0004", "G4 P0"},
        {"1.5s", "G4 P1.5"},
        {"abc", "G4 P0.5"},
        {"-1", "G4 P-1"},
        {"  +3", "G4 P3"},
        {"1.2.3", "G4 P1.2"},
        {"-", "G4 P0.5"},
        {".", "G4 P0.5"},
        {"..5", "G4 P0.5"},
        {"0.0005", "G4 P0.001"},
        {std::string(400, '9') + ".5", "G4 P1e+308"},
        {std::string(400, '0') + "1", "G4 P1"},
    };
    for (const auto& c : cases) EXPECT_EQ(wait_to_dwell(c.argument), c.dwell) << c.argument.substr(0, 20);
    // A hostile line of digits is read in one pass, not one per character.
    EXPECT_EQ(wait_to_dwell(std::string(1 << 20, '9')), "G4 P1e+308");
}

// The plain reading of a wait: shorten the number one character at a time
// until it reads as a finite number.
std::string reference_dwell(std::string_view argument) {
    std::size_t end = 0;
    // Takes at most one sign, then a run of digits and points. The run may hold too many points:
    // "1.2.3" goes in whole and shrinks to "1.2." and then "1.2".
    if (end < argument.size() && (argument[end] == '+' || argument[end] == '-')) ++end;
    while (end < argument.size() && (std::isdigit(static_cast<unsigned char>(argument[end])) || argument[end] == '.')) ++end;
    std::string_view prefix = argument.substr(0, end);
    double seconds = 0;
    while (!prefix.empty()) {
        const auto value = parse_number_strict(prefix);
        // parse_number_strict reads too many digits as infinity rather than failing, so finiteness
        // has to be checked as well.
        if (value && std::isfinite(*value)) {
            seconds = *value;
            break;
        }
        prefix.remove_suffix(1);
    }
    if (seconds == 0) seconds = 0.5;
    return "G4 P" + js_number_to_string(js_round(seconds, 3));
}

// The small alphabet makes signs, points and stray characters collide often, and the fixed seed
// lets a failing run be repeated.
TEST(WaitToDwell, AgreesWithTheCharacterByCharacterReading) {
    std::mt19937 random(7);
    const std::string alphabet = "+-.0123456789x";
    for (int i = 0; i < 20000; ++i) {
        std::string argument;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) argument.push_back(alphabet[random() % alphabet.size()]);
        // About one argument in fifty gets 305 to 314 nines, on both sides of the 308 digits where
        // a number stops being finite.
        if (random() % 50 == 0) argument.insert(random() % (argument.size() + 1), std::string(305 + random() % 10, '9'));
        EXPECT_EQ(wait_to_dwell(argument), reference_dwell(argument)) << argument;
    }
}

// Matches M, any zeros, then 6, in either case, and keeps the spelling inside the parentheses. A
// letter or underscore before it blocks the match, but a digit doesn't: "XM6" stays and "G0M6"
// changes. After it a digit or underscore blocks, so "M61" stays, while "M6T1" becomes "(M6)T1".
TEST(CommentOutToolChange, WrapsEveryToolChangeWord) {
    struct {
        const char* line;
        const char* result;
    } const cases[] = {
        {"M6", "(M6)"},
        {"m06 T2", "(m06) T2"},
        {"T2 M006", "T2 (M006)"},
        {"G0M6", "G0(M6)"},
        {"T2M6", "T2(M6)"},
        {"M6T1", "(M6)T1"},
        {"M6 ;tool", "(M6) ;tool"},
        {"M61", "M61"},
        {"M60", "M60"},
        {"M6_", "M6_"},
        {"XM6", "XM6"},
        {"_M6", "_M6"},
        {"M", "M"},
        {"M0", "M0"},
        {"M6M6", "(M6)M6"},  // the letter after the first match is copied over: the second M6 stays
        {"M6 M6", "(M6) (M6)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(comment_out_tool_change(c.line), c.result) << c.line;
}

TEST(WordLookups, FindTheLastWordOfALetter) {
    EXPECT_TRUE(is_blank_line(" \t\u2028 "));
    EXPECT_FALSE(is_blank_line(" x "));
    const auto words = tokenize_words("X1 Y2 X3 Z1-2");
    EXPECT_EQ(last_word_value(words, 'X'), 3.0);
    EXPECT_EQ(last_word_value(words, 'F'), std::nullopt);
    // The result is ordered X, Y, Z, and a repeated letter gives its last value, here 3 for X.
    const auto xyz = last_xyz_words(words);
    EXPECT_EQ(xyz[0], 3.0);
    EXPECT_EQ(xyz[1], 2.0);
    EXPECT_EQ(xyz[2], std::nullopt);  // the last Z word has no number
}

}  // namespace
}  // namespace cnc::gcode
