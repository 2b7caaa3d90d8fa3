#pragma once
// The computer's name on the network.

#include "error.hpp"

#include <string>

namespace tessaline::platform {

// The host name as the system has it (gethostname), unchanged.
[[nodiscard]] Result<std::string> computer_host_name();

}  // namespace tessaline::platform
