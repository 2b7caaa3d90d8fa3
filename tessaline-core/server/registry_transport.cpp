#include "server/registry_transport.hpp"

#include "http/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <optional>

namespace tessaline {

namespace {

namespace beast = boost::beast;
using Tuple = asio::as_tuple_t<asio::use_awaitable_t<>>;

std::unexpected<Error> exchange_failed(const boost::system::error_code& error) {
    if (error == beast::error::timeout) return fail("deadline has elapsed");
    return fail(error.message());
}

// One connection per push: a registry goes out only when the pairing state
// or the driver changed, so nothing is gained by keeping it open.
asio::awaitable<Result<>> put_registry(std::chrono::milliseconds deadline, std::uint16_t port, std::string core_key,
                                       std::string body) {
    constexpr Tuple tuple;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(deadline);  // connect, send and the answer's head together
    auto [connect_error] =
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple);
    if (connect_error) co_return exchange_failed(connect_error);
    beast::http::request<beast::http::string_body> request{beast::http::verb::put, "/internal/pairing", 11};
    request.set("host", fmt::format("127.0.0.1:{}", port));
    request.set("content-type", "application/json");
    request.set("x-tessaline-core-key", core_key);
    request.body() = std::move(body);
    request.prepare_payload();
    auto [write_error, written] = co_await beast::http::async_write(stream, request, tuple);
    if (write_error) co_return exchange_failed(write_error);
    beast::flat_buffer buffer;
    // The answer's body is not read: the head says all. An interim answer
    // (100 Continue) is not the driver's word yet.
    std::optional<beast::http::response_parser<beast::http::empty_body>> parser;
    do {
        parser.emplace();
        auto [read_error, read] = co_await beast::http::async_read_header(stream, buffer, *parser, tuple);
        if (read_error) co_return exchange_failed(read_error);
    } while (parser->get().result_int() / 100 == 1);
    auto status = parser->get().result_int();
    if (status >= 200 && status <= 299) co_return Result<>{};
    auto reason = http::reason_phrase(static_cast<int>(status));
    co_return fail(fmt::format("driver answered {} {}", status,
                               reason.empty() ? std::string_view("<unknown status code>") : reason));
}

}  // namespace

RegistryTransport driver_registry_transport(std::chrono::milliseconds deadline) {
    return [deadline](std::uint16_t port, std::string core_key, std::string body) {
        return put_registry(deadline, port, std::move(core_key), std::move(body));
    };
}

}  // namespace tessaline
