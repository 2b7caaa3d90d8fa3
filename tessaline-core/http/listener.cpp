#include "http/listener.hpp"

#include "http/deferred.hpp"
#include "http/http2.hpp"
#include "http/log.hpp"
#include "http/stream_adapter.hpp"
#include "tls/server_config_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tessaline::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class Listener {
public:
    explicit Listener(tcp::acceptor acceptor) : acceptor(std::move(acceptor)) {}
    tcp::acceptor acceptor;
};

std::string BoundListener::to_string() const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

Result<BoundListener> bind_listener(const asio::any_io_executor& executor, const std::string& host,
                                    std::uint16_t port) {
    auto context = fmt::format("cannot listen on {}:{}", host, port);
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(Error(ec.message()).context(context));
    if (results.empty()) return std::unexpected(Error("could not resolve to any address").context(context));
    std::string last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(executor);
        auto endpoint = entry.endpoint();
        boost::system::error_code step;
        acceptor.open(endpoint.protocol(), step);
        if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
        if (!step) acceptor.bind(endpoint, step);
        if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
        if (step) {
            last_error = step.message();
            continue;
        }
        auto local = acceptor.local_endpoint(step);
        if (step) return fail(step.message());
        return BoundListener{std::make_shared<Listener>(std::move(acceptor)), local.address(), local.port()};
    }
    return std::unexpected(Error(last_error).context(context));
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Large enough for any program an app uploads, small enough that one client
// cannot exhaust the memory.
constexpr std::uint64_t kBodyLimit = 512ull * 1024 * 1024;

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message;
}

Request to_request(bhttp::request<bhttp::string_body>& in, const PeerInfo& peer) {
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    r.version = in.version();
    for (const auto& field : in) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(in.body());
    r.peer = peer;
    return r;
}

// Gives the connection, with the bytes already read past the request, to
// the protocol it was upgraded to.
template <typename Stream>
asio::awaitable<void> hand_over(Stream stream, const beast::flat_buffer& buffer, UpgradeHandler& upgrade) {
    auto data = buffer.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    auto adapter = std::make_unique<StreamAdapter<Stream>>(std::move(stream), std::move(leftover));
    // The new protocol may read and write at once: it gets a strand.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(executor), upgrade.run(std::move(adapter)), asio::use_awaitable);
}

template <typename Stream>
asio::awaitable<void> serve_http1(Stream stream, beast::flat_buffer buffer, PeerInfo peer,
                                  std::shared_ptr<const Router> router) {
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        parser.header_limit(64 * 1024);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_quiet_end(ec)) http_log().debug("connection with {} ended: {}", peer.to_string(), ec.message());
            co_return;
        }
        auto& head = parser.get();
        if (auto expect = head.find(bhttp::field::expect);
            expect != head.end() && iequals(expect->value(), "100-continue") && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
        if (!parser.is_done()) {
            auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (rec) {
                if (!is_quiet_end(rec))
                    http_log().debug("connection with {} ended: {}", peer.to_string(), rec.message());
                co_return;
            }
        }
        auto& in = parser.get();
        bool keep_alive = in.keep_alive();
        unsigned version = in.version();
        bool head_request = in.method() == bhttp::verb::head;
        Request request = to_request(in, peer);

        Response response = router->handle(request);
        while (response.deferred) {
            // deferred work may wait on several things at once: on a strand
            auto deferred = std::move(response.deferred);
            auto executor = co_await asio::this_coro::executor;
            response = co_await asio::co_spawn(asio::make_strand(executor), deferred->work(), asio::use_awaitable);
        }

        if (response.upgrade && response.upgrade->writes_answer && version == 11) {
            co_await hand_over(std::move(stream), buffer, *response.upgrade);
            co_return;
        }

        boost::system::error_code wec;
        if (head_request) {
            bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
            for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
            if (!out.has_content_length() && response.status >= 200 && response.status != 204 &&
                response.status != 304)
                out.content_length(response.body.size());
            out.keep_alive(keep_alive);
            bhttp::response_serializer<bhttp::empty_body> sr{out};
            sr.split(true);
            auto [e, wn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
            wec = e;
        } else {
            bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
            for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
            out.body() = std::move(response.body);
            if (response.status != 101) out.prepare_payload();
            out.keep_alive(keep_alive || response.status == 101);
            auto [e, wn] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
            wec = e;
            keep_alive = out.keep_alive();
        }
        if (wec) {
            if (!is_quiet_end(wec)) http_log().debug("connection with {} ended: {}", peer.to_string(), wec.message());
            co_return;
        }

        if (response.status == 101 && response.upgrade) {
            co_await hand_over(std::move(stream), buffer, *response.upgrade);
            co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace

// Reads until the first bytes tell the HTTP/2 preface from anything else.
template <typename Stream>
asio::awaitable<void> serve(Stream stream, PeerInfo peer, std::shared_ptr<const Router> router) {
    beast::flat_buffer buffer;
    for (;;) {
        auto data = buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        std::size_t n = std::min(seen.size(), kPreface.size());
        if (seen.substr(0, n) != kPreface.substr(0, n)) break;
        if (n == kPreface.size()) {
            std::string leftover(seen);
            auto adapter = std::make_unique<StreamAdapter<Stream>>(std::move(stream), std::move(leftover));
            // HTTP/2 reads while it writes and answers streams side by side:
            // all of that on one strand.
            auto executor = co_await asio::this_coro::executor;
            co_await asio::co_spawn(asio::make_strand(executor), serve_http2(std::move(adapter), peer, router),
                                    asio::use_awaitable);
            co_return;
        }
        auto space = buffer.prepare(4096);
        auto [ec, got] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_quiet_end(ec)) http_log().debug("connection with {} ended: {}", peer.to_string(), ec.message());
            co_return;
        }
        buffer.commit(got);
    }
    co_await serve_http1(std::move(stream), std::move(buffer), peer, router);
}

template asio::awaitable<void> serve(tcp::socket, PeerInfo, std::shared_ptr<const Router>);
template asio::awaitable<void> serve(asio::ssl::stream<tcp::socket>, PeerInfo, std::shared_ptr<const Router>);
template asio::awaitable<void> serve(asio::local::stream_protocol::socket, PeerInfo, std::shared_ptr<const Router>);

namespace {

asio::awaitable<void> http_connection_task(tcp::socket socket, PeerInfo peer, std::shared_ptr<const Router> router,
                                           std::shared_ptr<tls::TlsServerConfig> tls) {
    if (!tls) {
        co_await serve(std::move(socket), peer, std::move(router));
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->context);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        http_log().debug("TLS handshake with {} failed: {}", peer.to_string(), ec.message());
        co_return;
    }
    co_await serve(std::move(stream), peer, std::move(router));
}

}  // namespace

asio::awaitable<void> http_accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router,
                                       ShutdownReceiver shutdown, std::shared_ptr<tls::TlsServerConfig> tls) {
    auto& acceptor = listener->acceptor;
    auto backoff = 0ms;
    for (;;) {
        auto outcome = co_await (wait_for_shutdown(shutdown) ||
                                 acceptor.async_accept(acceptor.get_executor(),
                                                       asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0) break;
        auto [ec, socket] = std::move(std::get<1>(outcome));
        if (ec) {
            http_log().warn("accept failed: {}", ec.message());
            // Running out of file descriptors fails every accept at once: pause,
            // longer each time, instead of spinning.
            backoff = backoff == 0ms ? 50ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
            auto slept = co_await (wait_for_shutdown(shutdown) || sleep_for(backoff));
            if (slept.index() == 0) break;
            continue;
        }
        backoff = 0ms;
        // Answers go out in small writes (an HTTP/2 HEADERS frame, then
        // DATA; a TLS session ticket, then the answer): without this, Nagle's
        // rule holds each second write until the client's delayed ACK.
        boost::system::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        boost::system::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        if (pec) continue;  // the peer is already gone
        PeerInfo peer{remote.address(), remote.port()};
        // An HTTP/1.1 connection does one thing at a time, so it needs no
        // strand; leaving it out saves a hand-over between threads on every
        // step (HTTP/2 and upgraded connections take one of their own).
        auto executor = socket.get_executor();
        asio::co_spawn(executor, http_connection_task(std::move(socket), peer, router, tls),
                       [peer](std::exception_ptr failure) {
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               http_log().debug("connection with {} ended: {}", peer.to_string(), e.what());
                           } catch (...) {
                           }
                       });
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace tessaline::http
