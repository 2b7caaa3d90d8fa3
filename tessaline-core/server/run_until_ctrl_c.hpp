#pragma once
// The console run: start the server, serve until Ctrl-C (or SIGTERM), stop it
// in order.

#include "options/driver_command.hpp"
#include "error.hpp"
#include "options/run_args.hpp"

namespace tessaline {

// Blocks the calling thread for the whole run; logging is already set up.
[[nodiscard]] Result<> run_until_ctrl_c(const RunArgs& args, DriverCommand driver);

}  // namespace tessaline
