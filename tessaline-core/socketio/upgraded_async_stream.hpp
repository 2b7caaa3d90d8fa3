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
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>
#include <memory>
#include <string>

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

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        // Beast hands a frame as header and payload: one write of both keeps
        // them in one TCP segment (one TLS record).
        std::string joined;
        std::size_t total = boost::asio::buffer_size(buffers);
        if (total <= kJoinLimit) {
            joined.resize(total);
            boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
        } else {
            auto first = first_buffer<boost::asio::const_buffer>(buffers);
            joined.assign(static_cast<const char*>(first.data()), first.size());
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::string bytes) {
                boost::asio::co_spawn(executor_, write_all(state_, std::move(bytes)),
                                      [handler = std::move(handler)](std::exception_ptr failure, Outcome outcome) mutable {
                                          if (failure) outcome = {boost::asio::error::connection_aborted, 0};
                                          std::move(handler)(outcome.ec, outcome.size);
                                      });
            },
            token, std::move(joined));
    }

    void close() {
        if (state_->stream && !state_->closed) {
            state_->closed = true;
            state_->stream->close();
        }
    }

private:
    static constexpr std::size_t kJoinLimit = 64 * 1024;

    struct State {
        std::unique_ptr<http::UpgradedStream> stream;
        std::string leftover;
        bool closed = false;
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

    static boost::asio::awaitable<Outcome> write_all(std::shared_ptr<State> state, std::string bytes) {
        try {
            co_await state->stream->write(boost::asio::buffer(bytes));
            co_return Outcome{{}, bytes.size()};
        } catch (const boost::system::system_error& e) {
            co_return Outcome{e.code(), 0};
        }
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
    stream.close();
    boost::asio::post(stream.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
        std::move(handler)(boost::system::error_code{});
    });
}

}  // namespace tessaline::socketio
