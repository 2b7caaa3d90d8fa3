#pragma once
// Where the running program lives.

#include "error.hpp"

#include <filesystem>

namespace tessaline::platform {

// The path of the running program (/proc/self/exe); the error is the
// operating system's text.
[[nodiscard]] Result<std::filesystem::path> current_exe();

}  // namespace tessaline::platform
