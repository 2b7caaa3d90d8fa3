#pragma once
// The byte streams the product builder and the provenance file work over. The
// caller decides where the bytes live (the program store's files, a socket
// feeding a download, nothing at all); the job library only reads and writes
// through these interfaces and never holds a file open beyond one call.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::job {

enum class IoErrorKind { Interrupted, InvalidData, NotFound, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
    return std::unexpected(IoError{kind, std::move(message)});
}

// The error of a failed system call, from errno.
IoError errno_error(int error_number);

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to buffer.size() bytes; 0 at the end of the input. May report
    // Interrupted, which the line readers retry.
    virtual IoResult<std::size_t> read(std::span<char> buffer) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual IoResult<void> write_all(std::string_view bytes) = 0;
    virtual IoResult<void> flush() = 0;
};

// Opens a fresh reader positioned at the first byte of the same content,
// every time it is called.
using ReaderOpener = std::function<IoResult<std::unique_ptr<ByteReader>>()>;

// A reader over a file, and an opener that opens the file anew on each call.
IoResult<std::unique_ptr<ByteReader>> open_file_reader(const std::filesystem::path& path);
// A reader over a file descriptor already open for reading; it closes it.
std::unique_ptr<ByteReader> adopt_file_reader(int fd);
ReaderOpener file_opener(std::filesystem::path path);

// A writer that takes every byte and keeps none.
class DiscardWriter final : public ByteWriter {
public:
    IoResult<void> write_all(std::string_view) override { return {}; }
    IoResult<void> flush() override { return {}; }
};

// Lines of a byte stream through a 64 KiB buffer. A line ends at LF, at CR LF
// (also when the LF only comes with the next refill) or at a CR not followed
// by LF; text after the last terminator is a last line.
inline constexpr std::size_t kLineReaderBuffer = 64 * 1024;

class LineReader {
public:
    explicit LineReader(std::unique_ptr<ByteReader> reader);

    // The next line with its terminator; none at the end of the input.
    IoResult<std::optional<std::string_view>> next_program_line();
    // The next line up to and including LF (CR alone does not end it).
    IoResult<std::optional<std::string_view>> next_lf_line();
    // Moves bytes read ahead but not yet given out as lines into `into`; 0 when
    // none are held.
    std::size_t take_buffered(std::span<char> into);

private:
    IoResult<bool> fill();
    // The next line; CR alone ends it only when cr_ends.
    IoResult<std::optional<std::string_view>> next_line(bool cr_ends);

    std::unique_ptr<ByteReader> reader_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string line_;
};

// The line without its terminator: one trailing LF, then one trailing CR.
std::string_view without_terminator(std::string_view line);

}  // namespace tessaline::job
