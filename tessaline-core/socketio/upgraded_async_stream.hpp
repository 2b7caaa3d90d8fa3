#pragma once
// An Asio AsyncStream over an `http::UpgradedStream`, so that Beast's
// websocket::stream can run on a connection the listener has handed over
// (plain TCP or TLS alike). Bytes the client sent after its request come
// first. One read and one write may be in flight at once, as Beast needs.

#include "http/upgrade.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tessaline::socketio {

class UpgradedAsyncStream {
public:
    using executor_type = boost::asio::any_io_executor;

    UpgradedAsyncStream(std::unique_ptr<http::UpgradedStream> stream, executor_type executor)
        : state_(std::make_shared<State>()), executor_(std::move(executor)) {
        state_->leftover = stream->take_leftover();
        state_->stream = std::move(stream);
    }

    executor_type get_executor() const { return executor_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                auto state = state_;
                if (!state->leftover.empty()) {
                    std::size_t n = std::min(buffer.size(), state->leftover.size());
                    std::memcpy(buffer.data(), state->leftover.data(), n);
                    state->leftover.erase(0, n);
                    boost::asio::post(executor_, [handler = std::move(handler), n]() mutable {
                        std::move(handler)(boost::system::error_code{}, n);
                    });
                    return;
                }
                boost::asio::co_spawn(executor_, read_one(state, buffer),
                                      [handler = std::move(handler)](std::exception_ptr failure, Outcome outcome) mutable {
                                          if (failure) outcome = {boost::asio::error::connection_aborted, 0};
                                          std::move(handler)(outcome.ec, outcome.size);
                                      });
            },
            token, first_buffer<boost::asio::mutable_buffer>(buffers));
    }

    // Writes behind: the bytes join a buffer that one task at a time writes
    // out, so that many small frames (a fan-out of events) go out in few
    // writes. A write completes at once while the buffer holds at most
    // `kHighWater` bytes, else once it has drained below that.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& bytes) {
                auto& state = *state_;
                std::size_t n = boost::asio::buffer_size(bytes);
                if (state.write_error || state.closed) {
                    auto ec = state.write_error ? state.write_error : boost::asio::error::not_connected;
                    boost::asio::post(executor_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, 0); });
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
                    boost::asio::post(executor_, [handler = std::move(handler), n]() mutable { std::move(handler)({}, n); });
                } else {
                    state.blocked = [handler = std::move(handler), n](boost::system::error_code ec) mutable {
                        std::move(handler)(ec, ec ? 0 : n);
                    };
                }
            },
            token, buffers);
    }

    // Writes out what is buffered, then closes (the end of Beast's close).
    template <typename Handler>
    void async_flush_and_close(Handler&& handler) {
        auto& state = *state_;
        // the state, not this stream: the stream may be gone when the flush ends
        auto done = [state = state_, executor = executor_, handler = std::forward<Handler>(handler)]() mutable {
            close_stream(*state);
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::system::error_code{});
            });
        };
        if (state.flushing)
            state.flushed = std::move(done);
        else
            done();
    }

    void close() { close_stream(*state_); }

private:
    static constexpr std::size_t kHighWater = 64 * 1024;

    struct State {
        std::unique_ptr<http::UpgradedStream> stream;
        std::string leftover;
        bool closed = false;
        std::string outgoing;
        bool flushing = false;
        boost::system::error_code write_error;
        std::move_only_function<void(boost::system::error_code)> blocked;  // a write waiting for room
        std::move_only_function<void()> flushed;                           // a close waiting for the flush
    };
    struct Outcome {
        boost::system::error_code ec;
        std::size_t size = 0;
    };

    template <typename Buffer, typename Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    static boost::asio::awaitable<Outcome> read_one(std::shared_ptr<State> state, boost::asio::mutable_buffer buffer) {
        try {
            std::size_t n = co_await state->stream->read_some(buffer);
            if (n == 0 && buffer.size() > 0) co_return Outcome{boost::asio::error::eof, 0};
            co_return Outcome{{}, n};
        } catch (const boost::system::system_error& e) {
            co_return Outcome{e.code(), 0};
        }
    }

    static void close_stream(State& state) {
        if (state.stream && !state.closed) {
            state.closed = true;
            state.stream->close();
        }
    }

    static boost::asio::awaitable<void> flush(std::shared_ptr<State> state, executor_type executor) {
        while (!state->outgoing.empty() && !state->write_error) {
            std::string chunk;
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
        state->flushing = false;
        if (state->flushed) std::exchange(state->flushed, nullptr)();
    }

    std::shared_ptr<State> state_;
    executor_type executor_;
};

// Beast closes the layer below on failures and tears it down after the close
// handshake.
inline void beast_close_socket(UpgradedAsyncStream& stream) { stream.close(); }


inline void teardown(boost::beast::role_type, UpgradedAsyncStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

template <typename Handler>
void async_teardown(boost::beast::role_type, UpgradedAsyncStream& stream, Handler&& handler) {
    stream.async_flush_and_close(std::forward<Handler>(handler));
}

}  // namespace tessaline::socketio
