#pragma once
// Beast's WebSocket stream over a connection handed over after an upgrade.
// `UpgradedStream` hides whether the connection is TCP, TLS or in-process;
// `UpgradedAsyncStream` gives it the Asio stream interface that
// `boost::beast::websocket::stream` builds on, so every WebSocket endpoint of
// the server (and of its relay) uses Beast's frames, masks, fragments, pings
// and close handshake.
//
// A handler that accepts a WebSocket answers with `writes_answer` set on its
// `UpgradeHandler` and lets Beast write the 101 (`async_accept(request)`).

#include "http/message.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tessaline::http {

class UpgradedAsyncStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // Every operation runs on `executor`: give it the strand of the
    // WebSocket that sits on this stream.
    UpgradedAsyncStream(std::unique_ptr<UpgradedStream> stream, executor_type executor)
        : state_(std::make_shared<State>()), executor_(std::move(executor)) {
        state_->leftover = stream->take_leftover();
        state_->stream = std::move(stream);
    }

    executor_type get_executor() const noexcept { return executor_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                auto& state = *state_;
                if (state.leftover_used < state.leftover.size()) {
                    std::size_t n = std::min(buffer.size(), state.leftover.size() - state.leftover_used);
                    std::memcpy(buffer.data(), state.leftover.data() + state.leftover_used, n);
                    state.leftover_used += n;
                    if (state.leftover_used == state.leftover.size()) std::string().swap(state.leftover);
                    complete(std::move(handler), {}, n);
                    return;
                }
                auto executor = boost::asio::get_associated_executor(handler, executor_);
                boost::asio::co_spawn(executor_, read_one(state_, buffer),
                                      boost::asio::bind_executor(executor, [handler = std::move(handler)](
                                                                               std::exception_ptr failure,
                                                                               Outcome outcome) mutable {
                                          if (failure) outcome = {boost::asio::error::operation_aborted, 0};
                                          std::move(handler)(outcome.first, outcome.second);
                                      }));
            },
            token, first_buffer(buffers));
    }

    // Writes behind: the bytes join a buffer that one task at a time writes
    // out, so that many small frames (a fan-out of events, a frame's header
    // and its payload) go out in few writes. A write completes at once while
    // the buffer holds at most `kHighWater` bytes, else once it has drained
    // below that; a failed write fails every later one.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& bytes) {
                auto& state = *state_;
                std::size_t n = boost::asio::buffer_size(bytes);
                if (state.write_error || state.closed) {
                    complete(std::move(handler), state.write_error ? state.write_error : boost::asio::error::not_connected,
                             0);
                    return;
                }
                std::size_t old = state.outgoing.size();
                state.outgoing.resize(old + n);
                boost::asio::buffer_copy(boost::asio::buffer(state.outgoing.data() + old, n), bytes);
                if (!state.flushing) {
                    state.flushing = true;
                    boost::asio::co_spawn(executor_, flush(state_, executor_), boost::asio::detached);
                }
                if (state.outgoing.size() <= kHighWater) {
                    complete(std::move(handler), {}, n);
                } else {
                    auto executor = boost::asio::get_associated_executor(handler, executor_);
                    state.blocked = boost::asio::bind_executor(
                        executor, [handler = std::move(handler), n](boost::system::error_code ec) mutable {
                            std::move(handler)(ec, ec ? 0 : n);
                        });
                }
            },
            token, buffers);
    }

    // Closes the connection; operations in flight end with an error.
    void close() { close_stream(*state_); }

    // Writes out what is buffered, then ends the connection as a TLS or TCP
    // peer expects (UpgradedStream::shutdown); completes once it has ended.
    template <typename Handler>
    void async_flush_and_shutdown(Handler&& handler) {
        auto executor = boost::asio::get_associated_executor(handler, executor_);
        // the state, not this stream: the stream may be gone when the flush ends
        auto done = [state = state_, stream_executor = executor_, executor,
                     handler = std::forward<Handler>(handler)]() mutable {
            boost::asio::co_spawn(stream_executor, shutdown_stream(state),
                                  boost::asio::bind_executor(executor, [handler = std::move(handler)](
                                                                           std::exception_ptr) mutable {
                                      std::move(handler)(boost::system::error_code{});
                                  }));
        };
        if (state_->flushing)
            state_->flushed = std::move(done);
        else
            done();
    }

private:
    using Outcome = std::pair<boost::system::error_code, std::size_t>;
    static constexpr std::size_t kHighWater = 64 * 1024;
    static constexpr std::chrono::seconds kShutdownLimit{5};

    struct State {
        std::unique_ptr<UpgradedStream> stream;
        std::string leftover;  // read before the connection's own bytes
        std::size_t leftover_used = 0;
        bool closed = false;
        std::string outgoing;
        bool flushing = false;
        boost::system::error_code write_error;
        std::move_only_function<void(boost::system::error_code)> blocked;  // a write waiting for room
        std::move_only_function<void()> flushed;                           // a shutdown waiting for the flush
    };

    template <typename Buffers>
    static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return {};
    }

    template <typename Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        boost::asio::post(executor_, boost::asio::append(std::move(handler), ec, n));
    }

    static void close_stream(State& state) {
        if (state.stream && !state.closed) {
            state.closed = true;
            state.stream->close();
        }
    }

    static boost::asio::awaitable<Outcome> read_one(std::shared_ptr<State> state, boost::asio::mutable_buffer buffer);
    static boost::asio::awaitable<void> flush(std::shared_ptr<State> state, executor_type executor);
    static boost::asio::awaitable<void> shutdown_stream(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    executor_type executor_;
};

// Beast ends a WebSocket's connection through these (found by argument
// lookup): after the closing handshake the connection is flushed and shut
// down as a TLS or TCP peer expects; on a failure or a time-out it is closed
// at once.
void beast_close_socket(UpgradedAsyncStream& stream);
void teardown(boost::beast::role_type role, UpgradedAsyncStream& stream, boost::system::error_code& ec);

template <typename Handler>
void async_teardown(boost::beast::role_type, UpgradedAsyncStream& stream, Handler&& handler) {
    stream.async_flush_and_shutdown(std::forward<Handler>(handler));
}

using WebSocket = boost::beast::websocket::stream<UpgradedAsyncStream>;

// The request in Beast's form, as `WebSocket::async_accept` takes it.
boost::beast::http::request<boost::beast::http::empty_body> to_beast_request(const Request& request);

}  // namespace tessaline::http
