/*
 * Appends bytes to a log file that it opens on demand, and renames the file once its size reaches
 * a cap. fd_ carries the state between calls: -1 makes the next write open the file, and any other
 * value is a descriptor owned here and closed on rotation or destruction. written_ follows the
 * file's size while it is open.
 */
#include "logging/rotating_log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessaline {
namespace {

std::unexpected<Error> os_error(std::string_view action, const std::filesystem::path& path, int code) {
    return fail(fmt::format("cannot {} {}: {}", action, path.string(), std::generic_category().message(code)));
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingLogFile::previous_generation(const std::filesystem::path& path) {
    std::filesystem::path old = path;
    old.replace_extension("old.log");
    return old;
}

Result<std::size_t> RotatingLogFile::write(std::span<const char> bytes) {
    if (fd_ < 0) {
        const auto parent = path_.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return fail(fmt::format("cannot create the folder {}: {}", parent.string(), ec.message()));
        }
        // The service's log lies in a folder every user may write to: a link
        // in its place must not make root append to another file.
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return os_error("open", path_, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved first, because close may change errno.
            int code = errno;
            ::close(fd);
            return os_error("measure", path_, code);
        }
        fd_ = fd;
        // Starting from the size on disk makes bytes from earlier runs count toward the cap.
        written_ = static_cast<std::uint64_t>(st.st_size);
    }

    ssize_t n;
    do {
        n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error("write", path_, errno);
    // Reported as an error because write_all would otherwise repeat the same write forever.
    if (n == 0 && !bytes.empty()) return fail(fmt::format("cannot write {}: nothing was written", path_.string()));
    written_ += static_cast<std::uint64_t>(n);

    // Checked after the write, so a file can exceed the cap: with a cap of 100, 90 bytes and then
    // 20 more give 110 before it is rotated.
    if (written_ >= cap_) {
        ::close(fd_);
        // Cleared before the rename, so that even if that fails the next write opens the path
        // again instead of using a closed descriptor.
        fd_ = -1;
        const auto old = previous_generation(path_);
        ::unlink(old.c_str());
        if (::rename(path_.c_str(), old.c_str()) != 0) return os_error("rotate", path_, errno);
    }
    return static_cast<std::size_t>(n);
}

Result<> RotatingLogFile::write_all(std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) return std::unexpected(std::move(n.error()));
        // Moves on only by what was accepted. A rotation may fall between two rounds, so one
        // buffer can end up across two files.
        bytes = bytes.subspan(*n);
    }
    return {};
}

}  // namespace tessaline
