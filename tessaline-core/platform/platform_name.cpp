/*
 * Gives fixed texts chosen at compile time: anything but 64-bit ARM reports x64.
 */
#include "platform/platform_name.hpp"

namespace tessaline::platform {

std::string_view platform_name() { return "linux"; }

std::string_view platform_target() {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

}  // namespace tessaline::platform
