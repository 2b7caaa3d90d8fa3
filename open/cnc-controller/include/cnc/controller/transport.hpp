#pragma once
// The byte stream to a controller. Serial ports, TCP connections and the
// server's built-in simulator all open as a Transport, which its owner splits
// once into a reader (the port reader thread) and a writer (the machine I/O
// thread). Everything here is blocking I/O on the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace cnc::controller {

enum class IoErrorKind {
    NotFound,
    InvalidInput,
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
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message = {}) {
    return std::unexpected(IoError{kind, std::move(message)});
}

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at most buffer.size() bytes. 0 means the end of the stream; a
    // silent source fails with IoErrorKind::TimedOut after about 100 ms.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

    // Fills the whole buffer, retrying interrupted reads; a time-out or the
    // end of the stream before it is full is an error.
    IoResult<void> read_exact(std::span<std::uint8_t> buffer);
    IoResult<std::vector<std::uint8_t>> read_to_end();
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    virtual IoResult<void> flush() = 0;

    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
};

struct TransportHalves {
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;
};

// An open connection, owned by one owner until it is split.
class Transport {
public:
    virtual ~Transport() = default;
    // Consumes the connection's handle into its two halves.
    virtual IoResult<TransportHalves> split() && = 0;
};

inline IoResult<TransportHalves> split(std::unique_ptr<Transport> transport) {
    return std::move(*transport).split();
}

}  // namespace cnc::controller
