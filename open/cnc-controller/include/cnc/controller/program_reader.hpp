#pragma once
// Reading a G-code program line by line for streaming, counting and
// estimating. Every program read this way ends with one more line that makes
// the sender wait for the planner to empty before a run counts as finished.

#include "cnc/controller/line_reader.hpp"
#include "cnc/controller/transport.hpp"

#include <memory>
#include <string_view>

namespace cnc::controller {

// Where a program's bytes come from; each open gives a fresh reader
// positioned at the first byte.
class ProgramSource {
public:
    virtual ~ProgramSource() = default;
    virtual IoResult<std::unique_ptr<ByteReader>> open() const = 0;
};

using SharedProgramSource = std::shared_ptr<const ProgramSource>;

// The text read after the program's own bytes; its line feed ends a last
// line that has none.
inline constexpr std::string_view kProgramSuffix = "\n%wait ; Wait for the planner to empty";

// A line reader over the program's bytes followed by kProgramSuffix, or the
// source's own error when it cannot be opened.
IoResult<LineReader> open_program_reader(const ProgramSource& source);

}  // namespace cnc::controller
