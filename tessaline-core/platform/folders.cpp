/*
 * Finds folders from the environment first and then from the system's own defaults, an empty
 * variable counting as unset.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tessaline::platform {

std::optional<std::filesystem::path> profile_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, so 16,384 bytes are used then. The entry's strings
    // lie in this buffer, so the path is copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::filesystem::path program_data_dir() {
    if (const char* data = std::getenv("PROGRAMDATA"); data && *data) return std::filesystem::path(data);
    return "/var/lib";
}

}  // namespace tessaline::platform
