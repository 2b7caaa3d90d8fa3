// The reference beside the server's upload figures: a bare Boost.Beast
// server that reads each request's body into a reused 64 KiB buffer and
// drops it, then answers an empty 200; one coroutine per connection on one
// thread, plain TCP.
//   beast_upload_sink PORT
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> drop_bodies(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    // One buffer serves every connection: its content is never looked at, and a single thread runs
    // all the coroutines. Being static also keeps 64 KiB out of each coroutine frame.
    static char piece[65536];
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        // Lifts Beast's default limit on a request body, which would otherwise end large uploads
        // with an error.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // A request without a body is done once its header is parsed, so it skips this loop.
        while (!parser.is_done()) {
            // The parser advances data and shrinks size as it fills the buffer, so both are reset
            // before each read.
            parser.get().body().data = piece;
            parser.get().body().size = sizeof piece;
            auto [rec, rn] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // Means only that the piece is full. A body of 200,000 bytes fills it three times
            // (196,608 bytes) and ends with a read of 3,392.
            if (rec == http::error::need_buffer) continue;
            if (rec) co_return;
        }
        http::response<http::empty_body> response{http::status::ok, parser.get().version()};
        response.keep_alive(parser.get().keep_alive());
        // Gives the empty response a Content-Length of 0, so the client can send its next request
        // on the same connection.
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (wec || !response.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(socket.get_executor(), drop_bodies(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
    asio::co_spawn(io, accept(acceptor), asio::detached);
    io.run();
}
