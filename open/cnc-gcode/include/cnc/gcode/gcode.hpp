#pragma once
// The text of G-code program lines: decoding a line's bytes, removing
// comments, splitting into words, recognising the `%` macro lines, turning a
// wait into a dwell and commenting out tool changes. Pure functions of one
// line; none of them fails, whatever the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cnc::gcode {

// The text of one line. It borrows the caller's bytes when they are valid
// UTF-8 (the common case, no copy) and owns a Latin-1 decoding otherwise, so
// it must not outlive the bytes it was made from.
class LineText {
public:
    LineText() = default;
    static LineText borrowed(std::string_view text) { return LineText(text); }
    static LineText owned(std::string text) { return LineText(std::move(text)); }

    std::string_view view() const noexcept { return owned_ ? std::string_view(text_) : borrowed_; }
    operator std::string_view() const noexcept { return view(); }
    bool is_borrowed() const noexcept { return !owned_; }
    std::string to_string() const { return std::string(view()); }

private:
    explicit LineText(std::string_view text) : borrowed_(text) {}
    explicit LineText(std::string text) : text_(std::move(text)), owned_(true) {}

    std::string_view borrowed_;
    std::string text_;
    bool owned_ = false;
};

// One G-code word. `letter` is upper-case ASCII; `number` is absent when
// `text` is not a plain decimal number (such as "-1.5-2"). `text` holds the
// number's characters as written (empty from parse_words).
struct Word {
    char letter = 0;
    std::optional<double> number;
    std::string text;

    friend bool operator==(const Word&, const Word&) = default;
};

// The kind of a line that begins with "%".
struct MacroLine {
    enum class Kind { Message, Wait, Statement };
    Kind kind = Kind::Statement;
    std::string text;

    friend bool operator==(const MacroLine&, const MacroLine&) = default;
};

// The bytes as text: themselves when they are valid UTF-8, else each byte
// taken as the Latin-1 character of the same value.
LineText decode_line_text(std::string_view bytes);
LineText decode_line_text(std::span<const std::byte> bytes);
LineText decode_line_text(std::span<const std::uint8_t> bytes);

// The line without "( ... )" comments (nesting counted, a stray ")" dropped)
// and without everything from a ";" outside parentheses, trimmed of Unicode
// white space.
std::string strip_comments(std::string_view line);

// The words of a comment-free line, in order: white space removed, "$"
// commands and "*" checksums skipped, nothing read from "%" or "{" on, and the
// first N word (the line number) left out.
std::vector<Word> tokenize_words(std::string_view line);

// tokenize_words without the words' texts.
std::vector<Word> parse_words(std::string_view line);

// Message for "%msg", Wait for "%wait" (any letter case, not followed by a
// word character), Statement for any other line that begins with "%"; none
// for an ordinary line.
std::optional<MacroLine> parse_macro_line(std::string_view line);

// The dwell line "G4 P{seconds}" for the text after "%wait": its leading
// number, or 0.5 seconds when it has none or it is 0, rounded to 3 decimals.
std::string wait_to_dwell(std::string_view argument);

// The line with every tool-change word M6 (M06, m006 ...) wrapped in
// parentheses as written. A letter right after the 6 is copied after the
// ")" and the search resumes behind it, so "M6M6" gives "(M6)M6": stored
// programs rely on that form, and the second M6 stays live.
std::string comment_out_tool_change(std::string_view line);

// True when nothing but Unicode white space is in the line.
bool is_blank_line(std::string_view line);

// The number of the last word with that letter; none when there is no such
// word or the last one has no number.
std::optional<double> last_word_value(std::span<const Word> words, char letter);

// The numbers of the last X, Y and Z words, each as last_word_value gives it.
std::array<std::optional<double>, 3> last_xyz_words(std::span<const Word> words);

}  // namespace cnc::gcode
