#include "atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessaline {
namespace {

std::unexpected<Error> system_failure(int code) { return fail(std::generic_category().message(code)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closing reports the last deferred write error on some file systems.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

Result<> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
    }

    std::filesystem::path temp = path;
    temp += ".tmp";
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    // The data folder is shared with every user of the computer, and the
    // service writes into it as root: a stale temporary file (or a link
    // planted in its place) is removed, and the new one must be ours alone,
    // so that no write ever follows a link to another file.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return system_failure(errno);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return system_failure(errno);

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return system_failure(errno);
    if (fd.close() != 0) return system_failure(errno);

    if (::rename(temp.c_str(), path.c_str()) != 0) return system_failure(errno);

    // The rename lives in the folder's entries: without flushing the folder a
    // power loss can bring back the old file, or no file at all.
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return system_failure(errno);
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return system_failure(errno);
    return {};
}

}  // namespace tessaline
