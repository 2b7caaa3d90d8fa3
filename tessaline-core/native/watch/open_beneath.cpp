#include "native/watch/open_beneath.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tessaline::native {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

int open_flags(Want want) {
    switch (want) {
    case Want::Handle: return O_PATH | O_CLOEXEC;
    case Want::Folder: return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    case Want::File: break;
    }
    // Non-blocking, so that opening a FIFO never waits for a writer; no
    // terminal ever becomes the server's.
    return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

FsResult<UniqueFd> of_kind(UniqueFd fd, Want want) {
    if (want == Want::Handle) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (want == Want::Folder && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    if (want == Want::File && !S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    return fd;
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where a descriptor really is, as the kernel names it.
FsResult<std::string> real_path_of(int fd) {
    const std::string link = fd_link(fd);
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(got));
        buffer.resize(buffer.size() * 2);
    }
}

// Whether `path` is `folder` or below it, component by component.
bool within(std::string_view folder, std::string_view path) {
    if (folder == "/") return path.starts_with('/');
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

FsResult<UniqueFd> open_by_openat2(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced the walk of "..", and the kernel asks
    // for a fresh walk rather than risk a wrong one.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
        return std::unexpected(errno);
    }
}

FsResult<UniqueFd> open_checked(int root, const std::string& relative, Want want) {
    int fd;
    do {
        fd = ::openat(root, relative.c_str(), O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    UniqueFd handle(fd);
    auto folder = real_path_of(root);
    if (!folder) return std::unexpected(folder.error());
    auto reached = real_path_of(handle.get());
    if (!reached) return std::unexpected(reached.error());
    if (!within(*folder, *reached)) return std::unexpected(EXDEV);
    if (want == Want::Handle) return handle;
    // The kind is checked on the handle, before anything is opened; the
    // reopen through the handle's own link reaches the same file without a
    // second walk of the name.
    auto checked = of_kind(std::move(handle), want);
    if (!checked) return std::unexpected(checked.error());
    do {
        fd = ::open(fd_link(checked->get()).c_str(), open_flags(want));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return of_kind(UniqueFd(fd), want);
}

}  // namespace

FsResult<UniqueFd> open_folder_root(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

FsResult<UniqueFd> open_beneath(int root, const std::string& relative, Want want, Containment containment) {
    if (containment == Containment::Beneath) {
        auto opened = open_by_openat2(root, relative, open_flags(want));
        if (opened) return of_kind(std::move(*opened), want);
        // EXDEV: a step left the folder on the way, which an absolute link
        // into the folder or a ".." that comes back also does; the checked
        // open judges where it ends.
        if (opened.error() != ENOSYS && opened.error() != EXDEV) return std::unexpected(opened.error());
    }
    return open_checked(root, relative, want);
}

}  // namespace tessaline::native
