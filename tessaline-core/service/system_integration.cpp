// The console's service and setup commands on this system's service
// manager, firewall and task scheduler.
#include "service/system_integration.hpp"

#include "service/data_folder.hpp"
#include "service/service_command.hpp"
#include "service/setup.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tessaline {

Result<> run_service_command(const ServiceAction& action, const std::filesystem::path& program, const RunArgs& args) {
    return run_service_command(action, program, args, system_service_platform());
}

Result<> run_setup_command(const std::filesystem::path& program, bool remove) {
    const auto platform = system_setup_platform();
    auto done = run_setup_command(program, remove, platform);
    if (done && remove) std::fputs(setup_removal_text(platform, shared_data_folder()).c_str(), stdout);
    // The one line an administrator reads after the package scripts: what
    // was made, and what a user still needs before the desktop app can use it.
    if (done && !remove)
        std::fputs(fmt::format("Prepared the shared data folder {}: the desktop app runs for the members of the group "
                               "users (add one with: sudo usermod -aG users NAME, then sign in again).\n",
                               shared_data_folder().string())
                       .c_str(),
                   stdout);
    return done;
}

}  // namespace tessaline
