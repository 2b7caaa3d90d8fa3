#pragma once
// The "setup" command that the package scripts run: prepare this computer
// for the desktop app (the shared data folder, the firewall, the update
// tasks where the system schedules tasks), undo it, or only tell whether
// the running server may be stopped now.

#include "error.hpp"
#include "platform/system_tools.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tessaline {

struct SetupPlatform {
    platform::Firewall& firewall;
    platform::TaskScheduler& scheduler;
};

SetupPlatform system_setup_platform();

// Setup proper (program: the running executable), or its removal.
[[nodiscard]] Result<> run_setup_command(const std::filesystem::path& program, bool remove,
                                         const SetupPlatform& platform);

// What the removal did and left, and why, one line each: the firewall rules
// and update tasks (removed, or none on this system) and the shared data
// folder `data`, which it never removes: it holds its users' own work.
std::string setup_removal_text(const SetupPlatform& platform, const std::filesystem::path& data);

// The message of the first running server (another tessaline-core or
// tessaline-app process, each of its listening ports in turn, one request
// at a time, 3 s each) that answers busy; none when none does.
[[nodiscard]] Result<std::optional<std::string>> running_server_busy_message();

// The busy check: with a busy server, its message (control characters
// escaped) and a line end go to standard error and the process ends with
// exit code 3.
[[nodiscard]] Result<> check_server_busy();

}  // namespace tessaline
