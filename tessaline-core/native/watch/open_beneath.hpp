#pragma once
// Opening names below one folder so that no link leads out of it: a link is
// followed only while where it leads stays inside the folder, whatever the
// name's text says. The names given here have passed the lexical check of
// `relative_in_watch_folder`; this is the check of what the file system makes
// of them.

#include <expected>
#include <string>
#include <utility>

namespace tessaline::native {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// errno of the failed call; EXDEV when the name leads out of the folder.
template <typename T>
using FsResult = std::expected<T, int>;

// How links are kept inside: `Beneath` lets the kernel refuse every step
// out (openat2 RESOLVE_BENEATH), and falls back to `Checked` for what it
// refuses that may still end inside (absolute links, ".." that comes back)
// and when the kernel has no openat2. `Checked` opens the name as an O_PATH
// handle, following links freely but opening nothing, and accepts it only
// when the handle's real path (/proc/self/fd) lies in the folder's.
enum class Containment { Beneath, Checked };

// What is wanted at a name.
enum class Want {
    Handle,  // an O_PATH handle of whatever the name leads to
    Folder,  // a folder opened for listing
    File,    // a plain file opened for reading
};

// A handle of the folder (O_PATH), the root that every open below starts from.
FsResult<UniqueFd> open_folder_root(const std::string& folder);

// Opens `relative` ("." for the folder itself) below `root`. Folder gives
// only a folder (else ENOTDIR), File only a plain file (else EISDIR for a
// folder, ENXIO for a FIFO, a device or a socket). Files are opened
// non-blocking and without taking a terminal, so no open waits on a FIFO's
// writer or a line's carrier before the refusal.
FsResult<UniqueFd> open_beneath(int root, const std::string& relative, Want want,
                                Containment containment = Containment::Beneath);

}  // namespace tessaline::native
