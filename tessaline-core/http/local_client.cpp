/*
 * Layers a small loopback HTTP client and the pair command on top of each other. pair_command runs
 * pair_window_request on an event loop of its own, which goes through local_request_with_timeout
 * to local_request, and round_trip does the HTTP exchange on whichever stream was opened. Failures
 * travel back as Result errors, not exceptions, because each socket call takes its error code as a
 * value. The pair_window functions read the parsed answer body and hold no state.
 */
#include "http/local_client.hpp"

#include "http/message.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <tessaline/json/json.hpp>

#include <cstdio>
#include <optional>

namespace tessaline {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Works on a stream that is already connected, and handshaken if it is TLS, so both branches of
// local_request share it. The strings are taken by reference and must outlive the await;
// local_request keeps them in its own frame.
template <typename Stream>
asio::awaitable<Result<LocalAnswer>> round_trip(Stream& stream, const std::string& method, const std::string& path) {
    bhttp::request<bhttp::empty_body> request;
    request.method_string(method);
    request.target(path);
    request.version(11);
    request.set(bhttp::field::host, "127.0.0.1");
    auto [wec, wn] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(wec.message());
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer body over 16 MiB ends the read with an error instead of growing the string without
    // bound.
    parser.body_limit(16 * 1024 * 1024);
    // An answer to HEAD may announce a Content-Length but carries no body; without this the read
    // would wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Only transport and parse errors fail here. A 404 or 500 is a successful round trip, and its
    // status goes to the caller.
    if (rec) co_return fail(rec.message());
    auto& response = parser.get();
    co_return LocalAnswer{static_cast<int>(response.result_int()), std::move(response.body())};
}

}  // namespace

std::string no_server_message(std::uint16_t port) { return fmt::format("no server answers on 127.0.0.1:{}", port); }

// Tries TLS first and falls back to plain HTTP only when the handshake fails. No HTTP bytes have
// been sent by then, so a POST is not issued twice; once the handshake succeeds, the result of
// round_trip is final, even an error.
asio::awaitable<Result<LocalAnswer>> local_request(std::uint16_t port, std::string method, std::string path) {
    auto executor = co_await asio::this_coro::executor;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);

    {
        tcp::socket socket(executor);
        auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return std::unexpected(Error(no_server_message(port), {cec.message()}));

        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
        // Any chain is taken (the server's certificate is self-made, and
        // which data folder it came from is not the caller's to know); the
        // handshake's signatures are checked by the protocol either way.
        context.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
        // The connection is made by address, and the TLS server name field takes host names, not
        // IP literals, so a name is given explicitly.
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
        if (!hec) co_return co_await round_trip(stream, method, path);
    }

    // Not TLS (or TLS failed): once more, over plain HTTP.
    tcp::socket socket(executor);
    // A new connection is needed because the first one has already carried TLS handshake bytes.
    // Its socket was closed on leaving the block above.
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(Error(no_server_message(port), {cec.message()}));
    co_return co_await round_trip(socket, method, path);
}

asio::awaitable<Result<LocalJsonAnswer>> local_request_with_timeout(std::uint16_t port, std::string method,
                                                                    std::string path) {
    // The two awaitables race, and the one that loses is cancelled. The three seconds cover the
    // whole of local_request, so a stalled TLS attempt and the plain retry share one budget.
    auto outcome = co_await (local_request(port, std::move(method), std::move(path)) ||
                             sleep_for(std::chrono::seconds(3)));
    // Index 1 is the timer, index 0 the request.
    if (outcome.index() == 1) co_return fail("the server did not answer");
    auto& answer = std::get<0>(outcome);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = json::parse(answer->body);
    // A body that does not parse is not an error: the status is kept and the body becomes a null
    // value.
    co_return LocalJsonAnswer{answer->status, body ? std::move(*body) : json::Value()};
}

std::optional<std::int64_t> pair_window_seconds(const json::Value& body) {
    if (const auto* window = body.find("window")) {
        if (const auto* remaining = window->find("remainingSeconds");
            remaining && remaining->is_number() && remaining->as_number().is_integer())
            return remaining->as_i64();
    }
    return std::nullopt;
}

std::string pair_window_text(const json::Value& body) {
    // A request that was already waiting is not let in by the window: the
    // device must send a new one.
    constexpr std::string_view kAskAgain = " A device that asked before the window opened must ask again from the app.";
    // The test is on whether a number is present, not on its value: 120 gives "open for 120 s", 0
    // gives "open for 0 s", and only a missing number gives the other sentence.
    if (auto seconds = pair_window_seconds(body))
        return fmt::format("Pairing window open for {} s: pair the new device from the app now.{}", *seconds, kAskAgain);
    return fmt::format("Pairing window open until a device pairs: pair it from the app now.{}", kAskAgain);
}

asio::awaitable<Result<std::optional<std::int64_t>>> pair_window_request(std::uint16_t port) {
    auto outcome = co_await local_request_with_timeout(port, "POST", "/api/pair/window/open");
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const auto& answer = *outcome;
    if (answer.status >= 200 && answer.status <= 299) {
        std::string line = pair_window_text(answer.body) + "\n";
        std::fputs(line.c_str(), stdout);
        // Standard output is usually block-buffered when it is a pipe, so the flush makes the line
        // appear at once there too.
        std::fflush(stdout);
        co_return pair_window_seconds(answer.body);
    }
    // reason_phrase gives an empty view for a status it does not list, which is replaced by the
    // placeholder text.
    auto reason = http::reason_phrase(answer.status);
    co_return fail(fmt::format("the server refused: {} {}", answer.status,
                               reason.empty() ? std::string_view("<unknown status code>") : reason));
}

Result<> pair_command(std::uint16_t port) {
    asio::io_context io;
    // Stays empty if the coroutine ends by an exception, since the completion handler drops it;
    // the check after run() turns that into an error. Capturing by reference works because run()
    // returns only after the coroutine is done.
    std::optional<Result<>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto opened = co_await pair_window_request(port);
            outcome = opened ? Result<>{} : Result<>(std::unexpected(std::move(opened.error())));
        },
        [](std::exception_ptr) {});
    io.run();
    if (!outcome) return fail("the server did not answer");
    // The case is recognised by its text, so both sides must come from no_server_message. The
    // advice extends the message and the original causes are carried over.
    if (!*outcome && outcome->error().message() == no_server_message(port)) {
        // What the one who typed the command can do about it.
        return std::unexpected(Error(no_server_message(port) +
                                         ": start it (tessaline-core run, or sudo tessaline-core service start), "
                                         "or name the port it listens on with -p",
                                     outcome->error().causes()));
    }
    return std::move(*outcome);
}

}  // namespace tessaline
