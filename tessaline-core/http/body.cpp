/*
 * Builds the policies by which a route's request body is taken, and yields response bodies piece
 * by piece from a file or a queue. Both streams follow one contract: each call of next() gives a
 * non-empty chunk, an empty optional at the end, or an error.
 */
#include "http/body.hpp"

#include "http/message.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tessaline::http {

BodyPolicy BodyPolicy::buffered(std::uint64_t limit, std::function<Response()> too_large) {
    BodyPolicy policy;
    policy.limit = limit;
    policy.too_large = std::move(too_large);
    return policy;
}

BodyPolicy BodyPolicy::stream() {
    BodyPolicy policy;
    policy.streamed = true;
    return policy;
}

BodyPolicy BodyPolicy::stream_in_time() {
    BodyPolicy policy = stream();
    policy.timed = true;
    return policy;
}

BodyPolicy default_body_policy() {
    return BodyPolicy::buffered(1024 * 1024, [] {
        return Response::text(413, "Failed to buffer the request body: length limit exceeded",
                              "text/plain; charset=utf-8");
    });
}

FileBodyStream::~FileBodyStream() {
    if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<BodyPiece> FileBodyStream::next() {
    // Once the end or a failure has closed the file, further calls report the end.
    if (fd_ < 0) co_return std::optional<std::string>();
    std::string chunk(kChunk, '\0');
    for (;;) {
        auto n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int error = errno;
            ::close(std::exchange(fd_, -1));
            co_return fail(std::strerror(error));
        }
        if (n == 0) {
            ::close(std::exchange(fd_, -1));
            co_return std::optional<std::string>();
        }
        // A read may fill only part of the buffer: 70000 bytes can come as 65536, then 4464, then
        // the end.
        chunk.resize(static_cast<std::size_t>(n));
        co_return std::optional<std::string>(std::move(chunk));
    }
}

boost::asio::awaitable<BodyPiece> ChannelBodyStream::next() {
    for (;;) {
        auto item = co_await items_.recv();
        // No item means the queue has ended; an item holding an error is a failure the producer
        // sent.
        if (!item) co_return std::optional<std::string>();
        if (!*item) co_return std::unexpected(std::move(item->error()));
        if ((*item)->empty()) continue;  // an empty chunk would read as the end
        co_return std::optional<std::string>(std::move(**item));
    }
}

}  // namespace tessaline::http
