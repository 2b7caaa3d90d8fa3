/*
 * Decodes one raw program line and sorts it into bracket expression, macro line or plain words.
 * Only plain lines get words and code lists, so empty words do not by themselves mean a blank
 * line.
 */
#include "tessaline/job/program_line.hpp"

#include "cnc/gcode/modes.hpp"
#include "cnc/gcode/unicode_text.hpp"

namespace tessaline::job {

ProgramLine parse_program_line(std::string_view bytes) {
    ProgramLine line;
    line.text = cnc::gcode::decode_line_text(bytes).to_string();
    line.macro_line = cnc::gcode::parse_macro_line(cnc::gcode::trim_unicode_white_space(line.text));
    line.code = cnc::gcode::strip_comments(line.text);
    // Looked for in code rather than text, so that a bracket within a stripped comment does not
    // count.
    if (line.code.find('[') != std::string::npos) {
        line.has_expression = true;
        return line;
    }
    if (line.macro_line) {
        line.has_expression =
            line.macro_line->kind == cnc::gcode::MacroLine::Kind::Statement && !line.macro_line->text.empty();
        return line;
    }
    line.words = cnc::gcode::tokenize_words(line.code);
    line.g_codes = cnc::gcode::collect_letter_codes(line.words, 'G');
    line.m_codes = cnc::gcode::collect_letter_codes(line.words, 'M');
    return line;
}

bool is_blank_program_line(const ProgramLine& line) { return cnc::gcode::is_blank_line(line.text); }

// The view points into line.text and must not outlive the line.
std::string_view sent_text(const ProgramLine& line) {
    return cnc::gcode::trim_unicode_white_space_end(line.text);
}

}  // namespace tessaline::job
