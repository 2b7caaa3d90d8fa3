// Stand-ins for the system integration until it is built: each says so.
#include "console/system_integration.hpp"

namespace tessaline {

Result<> run_service_command(const ServiceAction&, std::uint8_t, const std::filesystem::path&, const RunArgs&) {
    return fail("the system service is not available in this build yet");
}

Result<> run_update_apply(const std::filesystem::path&) {
    return fail("applying updates is not available in this build yet");
}

Result<> run_update_task() { return fail("the update task runs from an install"); }

Result<> run_setup_command() { return fail("checking whether the server is busy is not available in this build yet"); }

Result<> register_update_tasks(const std::filesystem::path&, bool) {
    return std::unexpected(
        Error("could not register the update tasks", {"preparing this computer is not available in this build yet"}));
}

}  // namespace tessaline
