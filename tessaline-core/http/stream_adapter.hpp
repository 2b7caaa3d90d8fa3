/*
 * Puts one coroutine interface over plain and TLS streams. Text given at construction is kept
 * beside the stream and reads do not return it, so a caller has to take it separately. Closing
 * drops the connection at once, while a full shutdown first ends the sending side and waits for
 * the peer.
 */
#pragma once
// An `UpgradedStream` over a concrete Asio stream (TCP or in-process socket,
// TLS stream), used by the listener for upgrades and for HTTP/2.

#include "http/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace tessaline::http {

template <typename Stream>
class StreamAdapter final : public UpgradedStream {
public:
    StreamAdapter(Stream stream, std::string leftover) : stream_(std::move(stream)), leftover_(std::move(leftover)) {}

    // The exchange leaves an empty string, so a second call gives nothing.
    std::string take_leftover() override { return std::exchange(leftover_, {}); }

    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(
            buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        // End of stream reads as 0 bytes, also when a TLS peer ends the connection without its
        // closing alert; other errors throw.
        if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    }

    boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) override {
        co_await boost::asio::async_write(stream_, buffer, boost::asio::use_awaitable);
    }

    void close() override {
        boost::system::error_code ec;
        // The error is dropped, so closing a socket that is already closed does not throw.
        boost::beast::get_lowest_layer(stream_).close(ec);
    }

    boost::asio::awaitable<void> shutdown_send() override {
        boost::system::error_code ec;
        // Ends only the sending direction: the peer sees end of stream while reads here can go on.
        boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_send, ec);
        co_return;
    }

    boost::asio::awaitable<void> shutdown() override {
        auto& socket = boost::beast::get_lowest_layer(stream_);
        // A plain socket has no async_shutdown, so this step compiles away for it. For TLS,
        // as_tuple returns a failure instead of throwing, so the socket below is still closed.
        if constexpr (requires { stream_.async_shutdown(boost::asio::use_awaitable); })
            co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
        boost::system::error_code ec;
        socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
        // Closing with unread bytes would reset the connection, and the peer
        // could lose what we sent last.
        char drain[512];
        // End of stream counts as an error here, so the loop ends when the peer closes its side or
        // a read fails.
        while (!ec) {
            auto [rec, n] = co_await socket.async_read_some(boost::asio::buffer(drain),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            ec = rec;
        }
        socket.close(ec);
    }

private:
    Stream stream_;
    std::string leftover_;
};

}  // namespace tessaline::http
