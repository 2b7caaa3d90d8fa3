/*
 * Asks the system for its host name, into a zeroed buffer whose last byte is never offered, so the
 * text always ends.
 */
#include "platform/host_name.hpp"

#include <cerrno>
#include <climits>
#include <system_error>
#include <unistd.h>

namespace tessaline::platform {

Result<std::string> computer_host_name() {
    char buffer[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return fail(std::generic_category().message(errno));
    return std::string(buffer);
}

}  // namespace tessaline::platform
