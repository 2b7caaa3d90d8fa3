/*
 * Does the suspending work of a WebSocket's stream: reads turned into Asio results, the
 * write-behind flush, and a shutdown with a time limit. The coroutines hold the shared State
 * rather than the UpgradedAsyncStream, so they can outlast it. They change State without locks and
 * rely on one strand to run them.
 */
#include "http/websocket_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessaline::http {

boost::asio::awaitable<UpgradedAsyncStream::Outcome> UpgradedAsyncStream::read_one(std::shared_ptr<State> state,
                                                                                  boost::asio::mutable_buffer buffer) {
    try {
        std::size_t n = co_await state->stream->read_some(buffer);
        // Asio readers learn of the end through eof, not through a zero count; a zero for an empty
        // buffer stays a success.
        if (n == 0 && buffer.size() > 0) co_return Outcome{boost::asio::error::eof, 0};
        co_return Outcome{{}, n};
    } catch (const boost::system::system_error& e) {
        co_return Outcome{e.code(), 0};
    }
}

boost::asio::awaitable<void> UpgradedAsyncStream::flush(std::shared_ptr<State> state, executor_type executor) {
    while (!state->outgoing.empty() && !state->write_error) {
        std::string chunk;
        // Swapped out so that writes made during the co_await gather in outgoing for the next
        // round.
        chunk.swap(state->outgoing);
        try {
            co_await state->stream->write(boost::asio::buffer(chunk));
        } catch (const boost::system::system_error& e) {
            state->write_error = e.code();
        }
        if (state->blocked && (state->write_error || state->outgoing.size() <= kHighWater)) {
            auto blocked = std::exchange(state->blocked, nullptr);
            boost::asio::post(executor, [blocked = std::move(blocked), ec = state->write_error]() mutable { blocked(ec); });
        }
    }
    // Nothing suspends between the loop's last test and this line, so on the strand a write is
    // either seen by the loop or starts a new flush.
    state->flushing = false;
    if (state->flushed) std::exchange(state->flushed, nullptr)();
}

boost::asio::awaitable<void> UpgradedAsyncStream::shutdown_stream(std::shared_ptr<State> state) {
    if (state->closed) co_return;
    // A peer that never ends its side must not hold the connection for ever:
    // closing the stream cuts the shutdown short.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, kShutdownLimit);
    limit.async_wait([state](boost::system::error_code ec) {
        // A cancelled timer arrives with an error and must not close the stream.
        if (!ec) close_stream(*state);
    });
    co_await state->stream->shutdown();
    limit.cancel();
    state->closed = true;
}

void beast_close_socket(UpgradedAsyncStream& stream) { stream.close(); }

void teardown(boost::beast::role_type, UpgradedAsyncStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

boost::beast::http::request<boost::beast::http::empty_body> to_beast_request(const Request& request) {
    boost::beast::http::request<boost::beast::http::empty_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(request.version);
    // insert, unlike set, keeps repeated headers.
    for (const auto& h : request.headers.fields()) out.insert(h.name, h.value);
    return out;
}

}  // namespace tessaline::http
