/*
 * Turns file descriptors into byte readers and byte readers into lines. The line reader pulls
 * blocks from its source into one buffer and joins pieces of a line that spans several blocks, and
 * failures travel back as error values. A returned line is a view of the reader's own storage,
 * which the next request for a line overwrites, so a caller that needs the text longer must copy
 * it.
 */
#include "tessaline/job/byte_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tessaline::job {

// EINTR keeps a kind of its own because LineReader::fill repeats the read on it and gives up on
// any other kind.
cnc::io::IoError errno_error(int error_number) {
    const cnc::io::IoErrorKind kind = error_number == EINTR    ? cnc::io::IoErrorKind::Interrupted
                                      : error_number == ENOENT ? cnc::io::IoErrorKind::NotFound
                                                               : cnc::io::IoErrorKind::Other;
    return cnc::io::IoError{kind, std::system_category().message(error_number)};
}

namespace {

// Owns the descriptor from construction on and closes it once; a copy would close the same number
// a second time, perhaps after it was reused.
class FileReader final : public cnc::io::ByteReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() override { ::close(fd_); }

    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(errno_error(errno));
        return static_cast<std::size_t>(got);
    }

private:
    int fd_;
};

}  // namespace

cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open_file_reader(const std::filesystem::path& path) {
    int fd;
    // A signal can interrupt the open before it finishes, so only EINTR is tried again; any other
    // error is returned.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return adopt_file_reader(fd);
}

std::unique_ptr<cnc::io::ByteReader> adopt_file_reader(int fd) { return std::make_unique<FileReader>(fd); }

cnc::io::ReaderOpener file_opener(std::filesystem::path path) {
    // Each call of the opener opens the path afresh, so every reader starts at the first byte.
    return [path = std::move(path)] { return open_file_reader(path); };
}

LineReader::LineReader(std::unique_ptr<cnc::io::ByteReader> reader)
    : reader_(std::move(reader)), buffer_(kLineReaderBuffer) {}

// Overwrites the buffer from its start, so it may run only when begin_ has reached end_. Once the
// source has given 0 bytes, eof_ stops further reads.
cnc::io::IoResult<bool> LineReader::fill() {
    if (eof_) return false;
    for (;;) {
        auto got = reader_->read({reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()});
        if (!got) {
            if (got.error().kind == cnc::io::IoErrorKind::Interrupted) continue;
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            eof_ = true;
            begin_ = end_ = 0;
            return false;
        }
        begin_ = 0;
        end_ = *got;
        return true;
    }
}

cnc::io::IoResult<std::optional<std::string_view>> LineReader::next_program_line() { return next_line(true); }

cnc::io::IoResult<std::optional<std::string_view>> LineReader::next_lf_line() { return next_line(false); }

cnc::io::IoResult<std::optional<std::string_view>> LineReader::next_line(bool cr_ends) {
    line_.clear();
    for (;;) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
        const char* data = buffer_.data();
        const char* found = std::find_if(data + begin_, data + end_,
                                         [cr_ends](char c) { return c == '\n' || (cr_ends && c == '\r'); });
        const std::size_t stop = static_cast<std::size_t>(found - data);
        line_.append(data + begin_, stop - begin_);
        begin_ = stop;
        // No terminator in the rest of the block: its bytes are already in line_, so the search
        // goes on in the next block.
        if (begin_ == end_) continue;
        const char terminator = buffer_[begin_++];
        line_.push_back(terminator);
        if (terminator == '\r') {
            // The LF of a CR LF pair may only come with the next refill.
            if (begin_ == end_) {
                auto more = fill();
                if (!more) return std::unexpected(std::move(more.error()));
            }
            if (begin_ < end_ && buffer_[begin_] == '\n') {
                line_.push_back('\n');
                ++begin_;
            }
        }
        return std::string_view(line_);
    }
    // A last line without a terminator is still returned; the call after it finds nothing and
    // gives none.
    if (line_.empty()) return std::nullopt;
    return std::string_view(line_);
}

// Hands out only what is already buffered and never reads, so the count may be smaller than asked,
// or 0.
std::size_t LineReader::take_buffered(std::span<char> into) {
    const std::size_t count = std::min(into.size(), end_ - begin_);
    std::copy_n(buffer_.data() + begin_, count, into.data());
    begin_ += count;
    return count;
}

// Removes one LF and then one CR at most: "X1\r\n" gives "X1", while "X1\r\r\n" keeps a CR.
std::string_view without_terminator(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace tessaline::job
