#pragma once
// Reading a G-code program line by line for streaming, counting and
// estimating. Every program read this way ends with one more line that makes
// the sender wait for the planner to empty before a run counts as finished.

#include "cnc/controller/line_reader.hpp"
#include "cnc/io/byte_stream.hpp"

#include <string_view>

namespace cnc::controller {

// The text read after the program's own bytes; its line feed ends a last
// line that has none.
inline constexpr std::string_view kProgramSuffix = "\n%wait ; Wait for the planner to empty";

// A line reader over the program's bytes followed by kProgramSuffix, or the
// opener's own error when it cannot open them.
io::IoResult<LineReader> open_program_reader(const io::ReaderOpener& program);

}  // namespace cnc::controller
