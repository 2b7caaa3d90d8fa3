#pragma once
// The byte streams both libraries work over, and their errors: the controller
// library reads and writes a machine's port and reads programs through them,
// the job library reads programs and provenance files and writes products.
// Whoever calls decides where the bytes live (a serial port, a socket, a file,
// a queue, memory); a reader or writer belongs to its owner, one thread at a
// time, and every call blocks the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cnc::io {

enum class IoErrorKind {
    NotFound,
    InvalidInput,  // the request was wrong (an address, a time-out, a handle already used)
    InvalidData,   // the bytes read are not what they should be
    TimedOut,
    WouldBlock,
    Interrupted,
    UnexpectedEof,
    ConnectionRefused,
    BrokenPipe,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;  // may be empty (a read time-out has none)
    friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message = {}) {
    return std::unexpected(IoError{kind, std::move(message)});
}

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at most buffer.size() bytes; 0 means the end of the stream. May
    // report Interrupted, which every loop over reads here retries.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

    // Fills the whole buffer; the end of the stream (or any failure) before
    // it is full is an error.
    IoResult<void> read_exact(std::span<std::uint8_t> buffer) {
        while (!buffer.empty()) {
            auto n = read(buffer);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::unexpected(n.error());
            }
            if (*n == 0) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
            buffer = buffer.subspan(*n);
        }
        return {};
    }

    IoResult<std::vector<std::uint8_t>> read_to_end() {
        std::vector<std::uint8_t> all;
        std::uint8_t chunk[4096];
        for (;;) {
            auto n = read(chunk);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::unexpected(n.error());
            }
            if (*n == 0) return all;
            all.insert(all.end(), chunk, chunk + *n);
        }
    }
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes some of the bytes, at least one of a non-empty span unless it
    // fails, and says how many.
    virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    virtual IoResult<void> flush() = 0;

    // Writes every byte, retrying interrupted writes; a write that takes
    // none is an error.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            auto n = write(bytes);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::unexpected(n.error());
            }
            if (*n == 0) return io_error(IoErrorKind::BrokenPipe, "failed to write whole buffer");
            bytes = bytes.subspan(*n);
        }
        return {};
    }
    IoResult<void> write_all(std::string_view text) {
        return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

// Opens a fresh reader positioned at the first byte of the same content,
// every time it is called (a program read again for each run, a source read
// once per pass of a build). Openers are copied to the thread that reads (the
// machine I/O thread, a blocking job), so one keeps alive whatever its
// content needs.
using ReaderOpener = std::function<IoResult<std::unique_ptr<ByteReader>>()>;

// The bytes of a read buffer as text.
inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace cnc::io
