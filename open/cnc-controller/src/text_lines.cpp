/*
 * Reads text lines from a LineReader while passing over blank ones; an error comes back as
 * unexpected, the end of input as an empty optional.
 */
#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/line_reader.hpp"

#include "cnc/gcode/unicode_text.hpp"

namespace cnc::controller {

io::IoResult<std::optional<std::string>> next_text_line(LineReader& reader) {
    for (;;) {
        auto raw = read_raw_line(reader);
        if (!raw) return std::unexpected(raw.error());
        if (!*raw) return std::nullopt;
        std::string text = received_line_text(std::span<const std::uint8_t>(**raw));
        if (!cnc::gcode::trim_unicode_white_space(text).empty()) return text;
    }
}

// Counts from zero over non-blank lines: n = 2 drops two and returns the third, while an error or
// the end met earlier is returned at once.
io::IoResult<std::optional<std::string>> nth_text_line(LineReader& reader, std::size_t n) {
    for (std::size_t skipped = 0; skipped < n; ++skipped) {
        auto line = next_text_line(reader);
        if (!line || !*line) return line;
    }
    return next_text_line(reader);
}

}  // namespace cnc::controller
