#pragma once
// The byte stream to a controller. Serial ports, TCP connections and the
// server's built-in simulator all open as a Transport, which its owner splits
// once into a reader (the port reader thread) and a writer (the machine I/O
// thread). Everything here is blocking I/O on the calling thread. A port's
// reader that hears nothing for about 100 ms fails with TimedOut.

#include "cnc/io/byte_stream.hpp"

#include <memory>
#include <utility>

namespace cnc::controller {

struct TransportHalves {
    std::unique_ptr<io::ByteReader> reader;
    std::unique_ptr<io::ByteWriter> writer;
};

// An open connection, owned by one owner until it is split.
class Transport {
public:
    virtual ~Transport() = default;
    // Consumes the connection's handle into its two halves.
    virtual io::IoResult<TransportHalves> split() && = 0;
};

inline io::IoResult<TransportHalves> split(std::unique_ptr<Transport> transport) {
    return std::move(*transport).split();
}

}  // namespace cnc::controller
