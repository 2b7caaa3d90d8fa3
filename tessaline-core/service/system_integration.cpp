// The console's service and setup commands on this system's service
// manager, firewall and task scheduler.
#include "service/system_integration.hpp"

#include "service/service_command.hpp"
#include "service/setup.hpp"

namespace tessaline {

Result<> run_service_command(const ServiceAction& action, const std::filesystem::path& program, const RunArgs& args) {
    return run_service_command(action, program, args, system_service_platform());
}

Result<> run_setup_command(const std::filesystem::path& program, bool remove) {
    return run_setup_command(program, remove, system_setup_platform());
}

}  // namespace tessaline
