/*
 * Opens a program file and serves it as raw bytes or as lines without their terminators. Both ways
 * draw on one descriptor: lines_ owns the File, and file_ is a plain pointer to the same object,
 * used for raw reads and for the errno of the last failure. Since reading lines can buffer ahead,
 * a raw read empties that buffer before it goes to the descriptor.
 */
#include "tessaline/job/program_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace tessaline::job {

// The file under the line reader; it keeps the errno of a failed read, which
// the reader's errors give as a std::error_code.
class ProgramReader::File final : public cnc::io::ByteReader {
public:
    explicit File(int fd) : fd_(fd) {}
    // Copying is off because two copies would close the same descriptor twice.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override { ::close(fd_); }

    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        // Saved at once, since a later library call may overwrite errno.
        last_error_ = errno;
        return std::unexpected(errno_error(last_error_));
    }

    std::error_code last_error() const { return std::error_code(last_error_, std::system_category()); }

private:
    int fd_;
    int last_error_ = 0;
};

ProgramReader::ProgramReader(int fd)
    : file_(nullptr), lines_([&] {
          auto file = std::make_unique<File>(fd);
          // Taken before ownership passes to lines_. This needs file_ to be initialised before
          // lines_; in the other order the nullptr initialiser would wipe the pointer out.
          file_ = file.get();
          return file;
      }()) {}

std::expected<ProgramReader, std::error_code> ProgramReader::open(const std::filesystem::path& path) {
    int fd;
    do {
        // A signal can interrupt the open, which is then simply tried again. O_CLOEXEC keeps the
        // descriptor from leaking into a program started with exec.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return ProgramReader(fd);
}

// Buffered bytes are returned without topping them up from the file, so a short count does not
// mean the end. For a non-zero size, 0 does.
std::expected<std::size_t, std::error_code> ProgramReader::read(char* into, std::size_t size) {
    // Bytes already buffered by next_line come first.
    if (const std::size_t buffered = lines_.take_buffered({into, size}); buffered > 0) return buffered;
    for (;;) {
        auto got = file_->read({reinterpret_cast<std::uint8_t*>(into), size});
        if (got) return *got;
        if (got.error().kind != cnc::io::IoErrorKind::Interrupted) return std::unexpected(file_->last_error());
    }
}

std::expected<std::optional<std::string_view>, std::error_code> ProgramReader::next_line() {
    auto line = lines_.next_program_line();
    if (!line) return std::unexpected(file_->last_error());
    // The end of the file is an empty optional, while an empty line is a view of length zero.
    if (!*line) return std::optional<std::string_view>();
    return std::optional<std::string_view>(without_terminator(**line));
}

std::expected<ProgramReader, std::error_code> open_program_file(const std::filesystem::path& path) {
    return ProgramReader::open(path);
}

}  // namespace tessaline::job
