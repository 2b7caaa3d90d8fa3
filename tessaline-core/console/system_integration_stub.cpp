// The stand-in for the plan-driven apply step until it is built: it says so.
#include "console/system_integration.hpp"

namespace tessaline {

Result<> run_update_apply(const std::filesystem::path&) {
    return fail("applying updates is not available in this build yet");
}

}  // namespace tessaline
