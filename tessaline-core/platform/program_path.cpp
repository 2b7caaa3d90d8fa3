/*
 * Reads the kernel's link to the running program, with failure reported through an error code
 * instead of an exception.
 */
#include "platform/program_path.hpp"

#include <system_error>

namespace tessaline::platform {

Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

}  // namespace tessaline::platform
