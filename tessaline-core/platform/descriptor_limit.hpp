#pragma once
// The number of files and sockets the process may hold open at once.

#include "error.hpp"

#include <cstdint>

namespace tessaline::platform {

// Raises the soft limit on open descriptors to the hard limit. Every
// connection holds one, and the soft limit a process starts with (1,024 for
// a systemd service or a login shell) is far below what the system lets it
// have. The limit now in force.
[[nodiscard]] Result<std::uint64_t> raise_descriptor_limit();

}  // namespace tessaline::platform
