#include "state_file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace tessaline {
namespace {

std::unexpected<Error> os_failure(int code) { return fail(std::generic_category().message(code)); }

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

class ReadFd {
public:
    explicit ReadFd(int fd) : fd_(fd) {}
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    ~ReadFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    StateFileProblem* problem, LinkRule links) {
    StateFileProblem ignored = StateFileProblem::None;
    StateFileProblem& why = problem ? *problem : ignored;
    why = StateFileProblem::Failed;
    auto refuse = [&why](std::string text) {
        why = StateFileProblem::Refused;
        return fail(std::move(text));
    };
    auto too_large = [&] { return refuse(fmt::format("it holds more than {}", size_text(max_bytes))); };
    // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == LinkRule::Refuse) flags |= O_NOFOLLOW;
    int raw;
    do {
        raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int code = errno;
        if (code == ENOENT) why = StateFileProblem::Missing;
        if (code == ELOOP && links == LinkRule::Refuse) return refuse("it is a link");
        return os_failure(code);
    }
    ReadFd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
    // A folder is a mistake of the user's to be told as it is, never removed.
    if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(info.st_mode)) return refuse("it is not a regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return too_large();

    // The size read is a hint: the file may grow while it is read, and is
    // refused all the same when it grows past the bound.
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) {
            if (got > max_bytes) return too_large();
            content.resize(std::min<std::uint64_t>(max_bytes + 1, content.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return too_large();
    content.resize(got);
    why = StateFileProblem::None;
    return content;
}

}  // namespace tessaline
