#pragma once
// The one line parser behind every scan of the job library (analysis,
// estimate, builder, transforms), so that they all see the same words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/gcode/gcode.hpp"

namespace tessaline::job {

struct ProgramLine {
    std::optional<cnc::gcode::MacroLine> macro_line;  // none for an ordinary line
    std::string code;                                 // without comments, trimmed
    // The words in line order, each with its number text as written; empty
    // for macro lines and lines with an expression.
    std::vector<cnc::gcode::Word> words;
    std::vector<std::int64_t> g_codes;  // round(number × 10) of each G word with a number
    std::vector<std::int64_t> m_codes;  // the same for M words
    std::string text;                   // the whole line decoded, not trimmed
    bool has_expression = false;        // a bracketed expression or a `%` statement
};

// Takes the bytes of one line without its terminator. Never fails.
ProgramLine parse_program_line(std::string_view bytes);

// The rule by which every counter of the job library tells a blank line:
// nothing but white space in its decoded text.
bool is_blank_program_line(const ProgramLine& line);

// The line's text without trailing white space (what the serial link carries).
std::string_view sent_text(const ProgramLine& line);

}  // namespace tessaline::job
