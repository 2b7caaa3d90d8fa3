// The reference beside the server's HTTP/1.1 figures: a bare Boost.Beast
// server that answers every request with the same JSON, keep-alive, one
// coroutine per connection on as many threads as the process may use, over
// plain TCP or TLS.
//   beast_health_server PORT BODY [CERT.pem KEY.pem]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set once in main before the worker threads start and only read afterwards, so the connections on
// different threads share it without a lock.
std::string body;

// Takes the stream by value, so the coroutine frame owns the connection and each co_return closes
// it. The same loop serves a plain socket and a TLS stream whose handshake is done.
template <typename Stream>
asio::awaitable<void> serve(Stream stream) {
    // Lives outside the loop because a read may take in bytes of the next pipelined request; they
    // must still be there for the next round.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // as_tuple hands the error back as a value, so a client that hangs up ends the loop
        // without an exception.
        auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = body;
        // Must follow the body assignment, as it derives Content-Length from it; without a length
        // a client on a kept connection could not tell where the response ends.
        response.prepare_payload();
        response.keep_alive(request.keep_alive());
        auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (wec || !response.keep_alive()) co_return;
    }
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& context) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(std::move(stream));
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::ssl::context* context) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        socket.set_option(tcp::no_delay(true));
        // Fetched before the socket is moved, since the order in which co_spawn's arguments are
        // evaluated is not fixed.
        auto executor = socket.get_executor();
        if (context)
            asio::co_spawn(executor, serve_tls(std::move(socket), *context), asio::detached);
        else
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s PORT BODY [CERT.pem KEY.pem]\n", argv[0]);
        return 2;
    }
    body = argv[2];
    cpu_set_t cpus;
    // Counts the CPUs this process may run on, not those of the machine: bound to 4 CPUs it gets 4
    // threads. If the call fails, 1 is raised to 2 below.
    int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (threads < 2) threads = 2;  // as the server has at least
    asio::io_context io(threads);
    std::unique_ptr<asio::ssl::context> context;
    if (argc == 5) {
        context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file(argv[3]);
        context->use_private_key_file(argv[4], asio::ssl::context::pem);
    }
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
    asio::co_spawn(io, accept(acceptor, context.get()), asio::detached);
    std::vector<std::jthread> workers;
    // Starts at 1 because the main thread runs the loop too: 4 threads means three workers.
    for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
}
