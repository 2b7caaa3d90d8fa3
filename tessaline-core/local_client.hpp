#pragma once
// Requests to the server running on this computer, over the loopback address.

#include "error.hpp"

#include <cstdint>

namespace tessaline {

// The pair subcommand: opens a pairing window on the server listening on
// 127.0.0.1 at port.
[[nodiscard]] Result<> pair_command(std::uint16_t port);

}  // namespace tessaline
