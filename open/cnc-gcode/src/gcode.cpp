/*
 * Turns raw G-code lines into data other code can use: UTF-8 text, lines without comments, letter
 * and number words, and macro lines that begin with a percent sign. The functions share no state;
 * each works on the line it is handed, so the order is up to the caller. The word reader gives
 * parentheses and semicolons no meaning, so strip_comments has to run first if words inside
 * comments are not to count. Two rewriters produce G-code text again, one turning the argument of
 * a wait into a G4 dwell, the other putting tool changes in parentheses.
 */
#include "cnc/gcode/gcode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

namespace cnc::gcode {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_number_char(char c) { return is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// Copies the line without its Unicode white space into `out`.
void remove_white_space(std::string_view line, std::string& out) {
    out.clear();
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const unsigned char byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x80) {
            if (!is_unicode_white_space(byte)) out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        // A multi-byte character is kept or dropped as a whole, because adding single bytes could
        // leave half a sequence in `out`.
        const DecodedChar decoded = decode_utf8_at(line, i);
        if (!is_unicode_white_space(decoded.code_point)) out.append(line.substr(i, decoded.length));
        i += decoded.length;
    }
}

// Ignores ASCII case and wants the keyword to end where the match ends: "%MSG hi" matches "%msg",
// while "%msgs" does not, since a letter, digit or underscore follows.
bool starts_with_keyword(std::string_view text, std::string_view keyword) {
    if (text.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        if (ascii_upper(text[i]) != ascii_upper(keyword[i])) return false;
    }
    return text.size() == keyword.size() || !is_ascii_word_char(text[keyword.size()]);
}

// White space goes first, so "G 1 X 1 0" reads as G1 and X10. A letter with no number character
// after it is skipped and yields no word.
std::vector<Word> read_words(std::string_view line, bool keep_text) {
    std::vector<Word> words;
    std::string compact;
    remove_white_space(line, compact);
    const std::size_t n = compact.size();
    bool line_number_seen = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = compact[i];
        if (c == '$') {
            if (i + 1 < n && compact[i + 1] == '$') {
                i += 2;
                continue;
            }
            // Skips the name after the dollar sign so that its letters do not become words:
            // "$J=G91X10" gives only G91 and X10.
            ++i;
            while (i < n && (compact[i] == '#' || is_ascii_letter(compact[i]) || is_ascii_digit(compact[i]))) ++i;
            continue;
        }
        if (c == '%' || c == '{') break;
        if (c == '*' && i + 1 < n && is_ascii_digit(compact[i + 1])) {
            ++i;
            while (i < n && is_ascii_digit(compact[i])) ++i;
            continue;
        }
        // The number is the whole run of digits, signs and points, even if it makes no sense:
        // "X1-2" still becomes an X word, but one without a number, as parse_number_strict rejects
        // the second sign.
        if (is_ascii_letter(c) && i + 1 < n && is_number_char(compact[i + 1])) {
            std::size_t end = i + 1;
            while (end < n && is_number_char(compact[end])) ++end;
            const std::string_view text = std::string_view(compact).substr(i + 1, end - i - 1);
            const char letter = ascii_upper(c);
            // Only the first N counts as the line number and is dropped; in "N10 G1 N5" the N5
            // stays a word.
            if (letter == 'N' && !line_number_seen) {
                line_number_seen = true;
            } else {
                Word word{letter, parse_number_strict(text), {}};
                // The view points into the local `compact`, so the word needs its own copy to
                // outlive this call.
                if (keep_text) word.text.assign(text);
                words.push_back(std::move(word));
            }
            i = end;
            continue;
        }
        ++i;
    }
    return words;
}

// Reads the seconds of a wait: the longest prefix of `number` (a sign, digits
// and points) that reads as a finite decimal. Only two things make a prefix
// unreadable: a second point or no digit at all; and only an integer part of
// more than 309 significant digits makes it infinite (the fraction cannot
// carry it past the largest double). So the longest readable prefix is found
// directly instead of by shortening one character at a time, which would
// take quadratic time on a long line.
std::optional<double> read_wait_seconds(std::string_view number) {
    // Cutting at the second point leaves the longest part that can be read: "1.5.2" becomes "1.5".
    const std::size_t first_point = number.find('.');
    if (first_point != std::string_view::npos) {
        const std::size_t second_point = number.find('.', first_point + 1);
        if (second_point != std::string_view::npos) number = number.substr(0, second_point);
    }
    if (std::none_of(number.begin(), number.end(), is_ascii_digit)) return std::nullopt;
    if (auto value = parse_number_strict(number); value && std::isfinite(*value)) return value;
    // Reached only when the value is infinite, so the fraction no longer matters.
    number = number.substr(0, number.find('.'));
    const std::size_t signs = (!number.empty() && (number[0] == '+' || number[0] == '-')) ? 1 : 0;
    std::size_t significant_start = signs;
    while (significant_start < number.size() && number[significant_start] == '0') ++significant_start;
    // The largest double has 309 integer digits. A 309-digit number may still overflow but a
    // 308-digit one cannot, so the loop below drops at most one digit.
    if (number.size() - significant_start > 309) number = number.substr(0, significant_start + 309);
    while (number.size() > signs) {
        if (auto value = parse_number_strict(number); value && std::isfinite(*value)) return value;
        number.remove_suffix(1);
    }
    return std::nullopt;
}

}  // namespace

LineText decode_line_text(std::string_view bytes) {
    // One malformed sequence makes the whole line count as single-byte text, in which each byte
    // from 0x80 up is the code point of the same value. Byte 0xE9 becomes the two bytes 0xC3 0xA9.
    if (is_valid_utf8(bytes)) return LineText::borrowed(bytes);
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return LineText::owned(std::move(text));
}

LineText decode_line_text(std::span<const std::byte> bytes) {
    return decode_line_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

LineText decode_line_text(std::span<const std::uint8_t> bytes) {
    return decode_line_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Parentheses nest, and a semicolon inside them does not end the line. "G1 (a(b;)c) X2 ; end"
// gives "G1  X2", with both spaces around the comment kept. After an unclosed parenthesis the rest
// of the line is dropped.
std::string strip_comments(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t depth = 0;
    // Comment characters are ASCII and never occur inside a multi-byte
    // UTF-8 sequence, so the walk can go byte by byte.
    for (char c : line) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A closing parenthesis without an opening one is dropped too, and the check keeps the
            // unsigned depth from wrapping below zero.
            if (depth > 0) --depth;
        } else if (c == ';' && depth == 0) {
            break;
        } else if (depth == 0) {
            out.push_back(c);
        }
    }
    const std::string_view trimmed = trim_unicode_white_space(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

std::vector<Word> tokenize_words(std::string_view line) { return read_words(line, true); }

std::vector<Word> parse_words(std::string_view line) { return read_words(line, false); }

// The percent sign must be the very first character; even a leading space makes this return
// nothing.
std::optional<MacroLine> parse_macro_line(std::string_view line) {
    if (line.empty() || line.front() != '%') return std::nullopt;
    // A semicolon ends the macro line even within a message, whereas parentheses stay in the text.
    line = trim_unicode_white_space(line.substr(0, line.find(';')));
    if (starts_with_keyword(line, "%msg")) {
        return MacroLine{MacroLine::Kind::Message, std::string(trim_unicode_white_space(line.substr(4)))};
    }
    if (starts_with_keyword(line, "%wait")) {
        return MacroLine{MacroLine::Kind::Wait, std::string(trim_unicode_white_space(line.substr(5)))};
    }
    return MacroLine{MacroLine::Kind::Statement, std::string(trim_unicode_white_space(line.substr(1)))};
}

// Reads one optional sign, then digits and points, and ignores what follows: "2.5s" gives "G4
// P2.5" and "1.23456" gives "G4 P1.235".
std::string wait_to_dwell(std::string_view argument) {
    argument = trim_unicode_white_space_start(argument);
    std::size_t end = 0;
    if (end < argument.size() && (argument[end] == '+' || argument[end] == '-')) ++end;
    while (end < argument.size() && (is_ascii_digit(argument[end]) || argument[end] == '.')) ++end;
    double seconds = read_wait_seconds(argument.substr(0, end)).value_or(0.0);
    // A missing or unreadable number arrives here as zero, so it gets the same half second as an
    // explicit 0.
    if (seconds == 0) seconds = 0.5;
    return "G4 P" + js_number_to_string(js_round(seconds, 3));
}

// Finds M6 in either case and with extra zeros, such as M06, and encloses just that word: "T1 M06
// G0" becomes "T1 (M06) G0". Text outside the matches is copied unchanged.
std::string comment_out_tool_change(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 4);
    const std::size_t n = line.size();
    std::size_t copied = 0;
    std::size_t p = 0;
    while (p < n) {
        const char c = line[p];
        // A digit may stand directly before the M, as in "T1M6", but a letter or underscore means
        // the M belongs to a longer name.
        const bool may_start = (c == 'M' || c == 'm') &&
                               (p == 0 || !(is_ascii_letter(line[p - 1]) || line[p - 1] == '_'));
        if (may_start) {
            std::size_t q = p + 1;
            while (q < n && line[q] == '0') ++q;
            if (q < n && line[q] == '6') {
                std::size_t after = q + 1;
                // A digit after the 6 makes another code, such as M60, while a letter starts the
                // next word: "M6T2" becomes "(M6)T2".
                if (after == n || !is_ascii_word_char(line[after]) || is_ascii_letter(line[after])) {
                    out.append(line.substr(copied, p - copied));
                    out.push_back('(');
                    out.append(line.substr(p, after - p));
                    out.push_back(')');
                    if (after < n && is_ascii_letter(line[after])) {
                        out.push_back(line[after]);
                        ++after;
                    }
                    // Everything before `after` is now in `out`, so the next copy has to start
                    // here or text would be repeated.
                    copied = p = after;
                    continue;
                }
            }
        }
        ++p;
    }
    out.append(line.substr(copied));
    return out;
}

bool is_blank_line(std::string_view line) { return trim_unicode_white_space(line).empty(); }

// The last word of the letter decides even when its number is unreadable; the search does not fall
// back to an earlier one, so "X1 X1-2" gives nothing.
std::optional<double> last_word_value(std::span<const Word> words, char letter) {
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (it->letter == letter) return it->number;
    }
    return std::nullopt;
}

// An axis without a word stays empty instead of zero, which lets apply_work_offsets leave that
// axis alone.
std::array<std::optional<double>, 3> last_xyz_words(std::span<const Word> words) {
    return {last_word_value(words, 'X'), last_word_value(words, 'Y'), last_word_value(words, 'Z')};
}

}  // namespace cnc::gcode
