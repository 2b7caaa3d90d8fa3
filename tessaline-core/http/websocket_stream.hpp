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
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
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
        : stream_(std::move(stream)), executor_(std::move(executor)), leftover_(stream_->take_leftover()) {}

    executor_type get_executor() const noexcept { return executor_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) { start(read(buffer), std::move(handler)); },
            token, first);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        // A frame comes as its header and its payload: gathered, they go out
        // in one write rather than two.
        boost::asio::const_buffer out;
        if (std::next(boost::asio::buffer_sequence_begin(buffers)) == boost::asio::buffer_sequence_end(buffers)) {
            out = *boost::asio::buffer_sequence_begin(buffers);
        } else {
            gathered_.resize(std::min(boost::asio::buffer_size(buffers), kGatherLimit));
            gathered_.resize(boost::asio::buffer_copy(boost::asio::buffer(gathered_), buffers));
            out = boost::asio::buffer(gathered_);
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer buffer) { start(write(buffer), std::move(handler)); },
            token, out);
    }

    // Closes the connection; operations in flight end with an error.
    void close() { stream_->close(); }
    // Ends the connection politely (UpgradedStream::shutdown).
    boost::asio::awaitable<void> shutdown() { co_await stream_->shutdown(); }

private:
    using Outcome = std::pair<boost::system::error_code, std::size_t>;
    static constexpr std::size_t kGatherLimit = 64 * 1024;

    boost::asio::awaitable<Outcome> read(boost::asio::mutable_buffer buffer);
    boost::asio::awaitable<Outcome> write(boost::asio::const_buffer buffer);

    template <typename Handler>
    void start(boost::asio::awaitable<Outcome> operation, Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler, executor_);
        boost::asio::co_spawn(executor_, std::move(operation),
                              boost::asio::bind_executor(executor, [handler = std::move(handler)](
                                                                       std::exception_ptr failure,
                                                                       Outcome outcome) mutable {
                                  if (failure) outcome = {boost::asio::error::operation_aborted, 0};
                                  std::move(handler)(outcome.first, outcome.second);
                              }));
    }

    std::unique_ptr<UpgradedStream> stream_;
    executor_type executor_;
    std::string leftover_;  // read before the connection's own bytes
    std::size_t leftover_used_ = 0;
    std::string gathered_;
};

// Beast ends a WebSocket's connection through these (found by argument
// lookup): after the closing handshake the connection is shut down as a TLS
// or TCP peer expects; on a time-out it is closed at once.
void beast_close_socket(UpgradedAsyncStream& stream);
void teardown(boost::beast::role_type role, UpgradedAsyncStream& stream, boost::system::error_code& ec);

template <typename Handler>
void async_teardown(boost::beast::role_type, UpgradedAsyncStream& stream, Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::asio::co_spawn(stream.get_executor(), stream.shutdown(),
                          boost::asio::bind_executor(executor, [handler = std::forward<Handler>(handler)](
                                                                   std::exception_ptr) mutable {
                              std::move(handler)(boost::system::error_code{});
                          }));
}

using WebSocket = boost::beast::websocket::stream<UpgradedAsyncStream>;

// The request in Beast's form, as `WebSocket::async_accept` takes it.
boost::beast::http::request<boost::beast::http::empty_body> to_beast_request(const Request& request);

}  // namespace tessaline::http
