#pragma once
// The commands behind "service", "update-apply" and "setup": the system
// service, the hand-over of a staged update, and preparing this computer for
// the desktop app.

#include "options/cli.hpp"
#include "error.hpp"
#include "options/run_args.hpp"

#include <filesystem>

namespace tessaline {

// program: the running executable as the system reports it.
[[nodiscard]] Result<> run_service_command(const ServiceAction& action, const std::filesystem::path& program,
                                           const RunArgs& args);
[[nodiscard]] Result<> run_update_apply(const std::filesystem::path& plan);
[[nodiscard]] Result<> run_update_task();
// Setup proper, or with remove its undoing.
[[nodiscard]] Result<> run_setup_command(const std::filesystem::path& program, bool remove);
// Ends the process with exit code 3 itself when a running server is busy.
[[nodiscard]] Result<> check_server_busy();

}  // namespace tessaline
