#include "tessaline/job/program_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tessaline::job {

ProgramReader::ProgramReader(int fd) : fd_(fd), buffer_(kProgramReadBuffer) {}

ProgramReader::ProgramReader(ProgramReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_),
      skip_lf_(other.skip_lf_),
      line_(std::move(other.line_)) {}

ProgramReader& ProgramReader::operator=(ProgramReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        begin_ = other.begin_;
        end_ = other.end_;
        eof_ = other.eof_;
        skip_lf_ = other.skip_lf_;
        line_ = std::move(other.line_);
    }
    return *this;
}

ProgramReader::~ProgramReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ProgramReader, std::error_code> ProgramReader::open(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return ProgramReader(fd);
}

std::expected<std::size_t, std::error_code> ProgramReader::read(char* into, std::size_t size) {
    // Bytes already buffered by next_line come first.
    if (begin_ < end_) {
        const std::size_t count = std::min(size, end_ - begin_);
        std::memcpy(into, buffer_.data() + begin_, count);
        begin_ += count;
        return count;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, into, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

std::expected<bool, std::error_code> ProgramReader::refill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            eof_ = true;
            begin_ = end_ = 0;
            return false;
        }
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

std::expected<std::optional<std::string_view>, std::error_code> ProgramReader::next_line() {
    line_.clear();
    bool have_bytes = false;
    for (;;) {
        if (begin_ == end_) {
            auto more = refill();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (!have_bytes) return std::optional<std::string_view>();
                return std::optional<std::string_view>(line_);
            }
        }
        if (skip_lf_) {
            skip_lf_ = false;
            if (buffer_[begin_] == '\n') {
                ++begin_;
                continue;
            }
        }
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        std::size_t k = 0;
        while (k < available && start[k] != '\n' && start[k] != '\r') ++k;
        if (k == available) {
            line_.append(start, available);
            have_bytes = true;
            begin_ = end_;
            continue;
        }
        const bool carriage_return = start[k] == '\r';
        begin_ += k + 1;
        if (carriage_return) skip_lf_ = true;
        if (!have_bytes) return std::optional<std::string_view>(std::string_view(start, k));
        line_.append(start, k);
        return std::optional<std::string_view>(line_);
    }
}

std::expected<ProgramReader, std::error_code> open_program_file(const std::filesystem::path& path) {
    return ProgramReader::open(path);
}

}  // namespace tessaline::job
