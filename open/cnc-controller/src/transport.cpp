/*
 * Turns single read and write calls, which may move fewer bytes than asked, into whole-buffer
 * operations. Each loop retries on Interrupted and passes other errors up. A count of zero is an
 * error in read_exact and write_all, but the normal end in read_to_end.
 */
#include "cnc/controller/transport.hpp"

namespace cnc::controller {

IoResult<void> ByteReader::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = read(buffer);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(n.error());
        }
        // The loop runs only while bytes are still wanted, so zero means the stream ended early.
        // Bytes read before that stay in the caller's buffer.
        if (*n == 0) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        buffer = buffer.subspan(*n);
    }
    return {};
}

IoResult<std::vector<std::uint8_t>> ByteReader::read_to_end() {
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

IoResult<void> ByteWriter::write_all(std::span<const std::uint8_t> bytes) {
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

}  // namespace cnc::controller
