#pragma once
// Running another program to its end: one argument per element, no shell in
// between, the caller waiting for the exit status.

#include "error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessaline::platform {

enum class ChildStreams {
    Inherited,              // the child writes to our standard output and error
    CaptureStandardError,   // standard output dropped, standard error kept
    CaptureStandardOutput,  // standard output kept, standard error inherited
};

struct ChildExit {
    int code = 0;  // the exit code; 128 + the signal for a child killed by one
    std::string captured;  // the captured stream, when one was
};

// Starts program (an absolute path, no search) with args and waits for it.
// The error is "cannot start {program}: {system error}".
[[nodiscard]] Result<ChildExit> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            ChildStreams streams = ChildStreams::Inherited);

}  // namespace tessaline::platform
