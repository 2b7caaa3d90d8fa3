#pragma once
// Bodies that are never held whole. A route says, through its `BodyPolicy`,
// how the connection takes a request's body: read whole up to a limit before
// the handler runs, or handed to the handler as a `BodyReader` that reads
// the connection only when asked. A response may carry a `BodyStream` in
// place of a text body: a file read as it is sent, or the pieces a worker on
// the blocking pool hands over through a bounded queue. A stream that ends in
// a failure cuts the transfer, so the client never takes a cut body for a
// whole one.

#include "error.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::http {

struct Response;

// One piece of a body: bytes (an empty text is no piece: the end), none at
// the end, or the failure that ended it.
using BodyPiece = Result<std::optional<std::string>>;

// How the connection takes the body of a request, chosen from its head
// before any byte of the body is read.
struct BodyPolicy {
    // Streamed: the handler reads the body through `Request::body_reader`,
    // as far as it wants; nothing is read for it beforehand.
    bool streamed = false;
    // Buffered: the body is read whole into `Request::body`. One announced
    // or arriving with more than `limit` bytes is answered by `too_large`
    // instead of the handler, at once and without reading it.
    std::uint64_t limit = 0;
    std::function<Response()> too_large;
    // Streamed, and due whole within the time a request's head may take, as
    // a buffered body of a connection from the network is: for a route open
    // to all, whose dribbled body must not hold its connection for longer.
    // A body past that time fails its reader.
    bool timed = false;

    static BodyPolicy buffered(std::uint64_t limit, std::function<Response()> too_large);
    static BodyPolicy stream();
    static BodyPolicy stream_in_time();
};

// Routes that say nothing of their body: 1 MiB, refused with 413 and the
// plain text "Failed to buffer the request body: length limit exceeded".
BodyPolicy default_body_policy();

// The body of a request whose route streams it. Owned by the connection:
// once the answer is given, reading fails.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece. The first call is what sends "100 Continue" to a client
    // that waits for it.
    virtual boost::asio::awaitable<BodyPiece> read() = 0;
    // Whether the body was read to its end (or failed): an answer given
    // before that ends the connection (HTTP/1.1) or the stream (HTTP/2), so
    // that unread body bytes are never taken for a request.
    virtual bool used_up() const = 0;
};

// A response body made while it is sent. A failure ends the transfer as
// cut: over HTTP/1.1 with no final chunk (or short of its length) and the
// connection closed; over HTTP/2 with RST_STREAM.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<BodyPiece> next() = 0;
};

// An open file, from its current position to its end, in new buffers of
// 65536 bytes. Takes the descriptor and closes it.
class FileBodyStream final : public BodyStream {
public:
    static constexpr std::size_t kChunk = 65536;
    explicit FileBodyStream(int fd) : fd_(fd) {}
    FileBodyStream(const FileBodyStream&) = delete;
    FileBodyStream& operator=(const FileBodyStream&) = delete;
    ~FileBodyStream() override;
    boost::asio::awaitable<BodyPiece> next() override;

private:
    int fd_;
};

// One item a producer hands to a streamed response: a chunk of bytes, or the
// failure that cuts the transfer.
using BodyItem = Result<std::string>;

// The receiving end of a producer's queue as a response body: chunks as they
// come, a failure cuts the body, and the body ends once every sender is gone.
// Dropping it closes the queue, so the producer's next hand-over fails.
class ChannelBodyStream final : public BodyStream {
public:
    explicit ChannelBodyStream(QueueReceiver<BodyItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<BodyPiece> next() override;

private:
    QueueReceiver<BodyItem> items_;
};

}  // namespace tessaline::http
