#pragma once
// The commands behind "service", "update-apply" and "setup": the system
// service, the hand-over of a staged update, and preparing this computer for
// the desktop app.

#include "console/cli.hpp"
#include "error.hpp"
#include "console/run_args.hpp"

#include <cstdint>
#include <filesystem>

namespace tessaline {

// payload: the no-autostart flag of install, the state of autostart (1 on).
[[nodiscard]] Result<> run_service_command(const ServiceAction& action, std::uint8_t payload,
                                           const std::filesystem::path& program, const RunArgs& args);
[[nodiscard]] Result<> run_update_apply(const std::filesystem::path& plan);
[[nodiscard]] Result<> run_update_task();
// Ends the process with exit code 3 itself when the machine is busy.
[[nodiscard]] Result<> run_setup_command();
[[nodiscard]] Result<> register_update_tasks(const std::filesystem::path& program, bool remove);

}  // namespace tessaline
