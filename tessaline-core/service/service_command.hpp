#pragma once
// The "service" command: install, uninstall, start, stop, autostart and run.

#include "options/cli.hpp"
#include "options/run_args.hpp"
#include "error.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_tools.hpp"
#include "service/service_control.hpp"

#include <cstdio>
#include <filesystem>

namespace tessaline {

struct ServicePlatform {
    platform::ServiceManager& manager;
    platform::Firewall& firewall;
    WaitClock clock = WaitClock::system();
    std::FILE* out = stdout;
};

ServicePlatform system_service_platform();

// program: the running executable as the system reports it.
[[nodiscard]] Result<> run_service_command(const ServiceAction& action, const std::filesystem::path& program,
                                           const RunArgs& args, const ServicePlatform& platform);

}  // namespace tessaline
