/*
 * Asks the driver on a loopback port for its health document and gives back the parsed JSON. The
 * probe opens a connection of its own, writes one GET, reads the whole answer into memory and lets
 * the connection go when the coroutine ends. A refused connection, a missed deadline, a status
 * outside 2xx and a body that does not parse all end in the same empty result, so the caller
 * cannot tell them apart.
 */
#include "http/driver_health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <tessaline/json/reader.hpp>

#include <fmt/format.h>

namespace tessaline::http {

namespace {

namespace beast = boost::beast;
using Tuple = asio::as_tuple_t<asio::use_awaitable_t<>>;

asio::awaitable<std::optional<json::Value>> probe_health(std::uint16_t port) {
    // Errors come back as values in the tuple instead of exceptions, so each step can end the
    // probe with an early return.
    constexpr Tuple tuple;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(kProbeDeadline);  // one deadline for the whole exchange
    auto [connect_error] =
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple);
    if (connect_error) co_return std::nullopt;
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/api/health", 11};
    request.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [write_error, written] = co_await beast::http::async_write(stream, request, tuple);
    if (write_error) co_return std::nullopt;
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(kProbeBodyLimit);  // a larger body is no usable answer
    auto [read_error, read] = co_await beast::http::async_read(stream, buffer, parser, tuple);
    if (read_error) co_return std::nullopt;
    const auto& response = parser.get();
    if (response.result_int() < 200 || response.result_int() > 299) co_return std::nullopt;
    auto document = json::parse(response.body());
    if (!document) co_return std::nullopt;
    co_return std::move(*document);
}

}  // namespace

HealthProbe driver_health_probe() {
    // The port is passed by value into the coroutine, which therefore needs nothing from this
    // lambda once it has returned.
    return [](std::uint16_t port) { return probe_health(port); };
}

}  // namespace tessaline::http
