#pragma once
// Taking over a connection after a 101 Switching Protocols answer (WebSocket,
// the relays). A handler sets `Response::upgrade` to one of these; the
// connection sends the 101 answer (unless the handler writes it), then hands
// its stream to `run`. Only HTTP/1.1 connections are handed over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tessaline::http {

// The raw stream of an upgraded connection, plain TCP or TLS.
class UpgradedStream {
public:
    virtual ~UpgradedStream() = default;
    // Bytes the client sent after its request, already read from the socket.
    virtual std::string take_leftover() = 0;
    // Reads some bytes; 0 at the end of the stream. Throws on errors.
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
    // Writes all of the bytes. Throws on errors.
    virtual boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) = 0;
    virtual void close() = 0;
    // Ends our sending and nothing else: the peer reads its end while we
    // still read what it sends (a relay whose other side has finished).
    // Over TLS only the TCP sending half ends: a close_notify would need a
    // read of its own beside the one the other direction keeps going
    // (`shutdown` sends it once nothing else reads).
    // Never throws.
    virtual boost::asio::awaitable<void> shutdown_send() = 0;
    // Ends the connection as a peer expects: TLS close_notify, the end of
    // our sending, then whatever the peer still sends until it closes; then
    // closes. Never throws; closing the stream meanwhile cuts it short.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

struct UpgradeHandler {
    std::function<boost::asio::awaitable<void>(std::unique_ptr<UpgradedStream>)> run;
    // The handler writes the 101 answer itself (Beast's WebSocket accept
    // does); the connection then hands its stream over without writing one.
    bool writes_answer = false;
};

}  // namespace tessaline::http
