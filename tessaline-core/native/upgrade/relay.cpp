#include "native/upgrade/relay.hpp"

#include "http/deferred.hpp"
#include "http/listener.hpp"
#include "http/upgrade.hpp"
#include "http/websocket_stream.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <string_view>
#include <vector>

namespace tessaline::native {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using LocalSocket = asio::local::stream_protocol::socket;
using InnerWebSocket = websocket::stream<LocalSocket>;

spdlog::logger& relay_log() {
    static const Logger logger = log_target("tessaline_core::native::upgrade");
    return *logger;
}

// Each direction of the in-process connection holds at most this much that
// the other end has not read yet.
constexpr int kPipeBytes = 256 * 1024;

// What the in-process side answered the replayed upgrade.
struct InnerAnswer {
    boost::system::error_code error;  // none: upgraded
    websocket::response_type response;
};

using OuterUpgrade = std::unique_ptr<http::UpgradedStream>;

// The app's request as the in-process side gets it: every field the app sent,
// in its order, with the inner handshake's own key in place of the app's
// (the app's key is answered by the app's side). Compression is negotiated
// by neither side, and a WebSocket handshake carries no body.
auto replayed_fields(const http::Headers& headers) {
    return [fields = headers.fields()](websocket::request_type& request) {
        std::string key(request[beast::http::field::sec_websocket_key]);
        request.clear();
        for (const auto& h : fields) {
            if (http::iequals(h.name, "sec-websocket-key"))
                request.insert(h.name, key);
            else if (!http::iequals(h.name, "sec-websocket-extensions") && !http::iequals(h.name, "content-length") &&
                     !http::iequals(h.name, "transfer-encoding"))
                request.insert(h.name, h.value);
        }
    };
}

// The app's 101 carries the in-process answer's fields, with the accept
// value that Beast computed from the app's own key.
auto answered_fields(const websocket::response_type& inner) {
    std::vector<http::Header> fields;
    for (const auto& f : inner) fields.push_back({std::string(f.name_string()), std::string(f.value())});
    return [fields = std::move(fields)](websocket::response_type& response) {
        if (response.result() != beast::http::status::switching_protocols) return;
        std::string accept(response[beast::http::field::sec_websocket_accept]);
        response.clear();
        for (const auto& f : fields)
            response.insert(f.name, http::iequals(f.name, "sec-websocket-accept") ? accept : f.value);
    };
}

http::Response pass_through(websocket::response_type& inner) {
    http::Response response;
    response.status = static_cast<int>(inner.result_int());
    for (const auto& f : inner)
        if (f.name() != beast::http::field::transfer_encoding)
            response.headers.add(std::string(f.name_string()), std::string(f.value()));
    response.body = std::move(inner.body());
    return response;
}

// One direction of a relayed WebSocket, until its source ends: text and
// binary messages pass, a close passes with its code and reason, pings and
// pongs stay with the side that got them (Beast answers them). The app's
// engine.io no-ops are dropped when `drop_noops` is set.
template <typename Source, typename Target>
asio::awaitable<void> relay_messages(Source& source, Target& target, bool drop_noops) {
    beast::flat_buffer message;
    websocket::close_reason close{websocket::close_code::going_away};
    for (;;) {
        message.clear();
        auto [ec, n] = co_await source.async_read(message, asio::as_tuple(asio::use_awaitable));
        if (ec == websocket::error::closed) {
            close = source.reason();
            break;
        }
        if (ec) break;
        if (drop_noops && source.got_text() && n == 1 && beast::buffers_to_string(message.data()) == "6") {
            relay_log().debug("dropped a NOOP a client sent over its WebSocket");
            continue;
        }
        target.text(source.got_text());
        auto [wec, wn] = co_await target.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    if (target.is_open()) co_await target.async_close(close, asio::as_tuple(asio::use_awaitable));
}

// Both directions at once. Once one has ended, the other has `linger` to end
// on its own; then both connections are closed under it.
asio::awaitable<void> pipe_relayed_websocket(http::WebSocket& outer, InnerWebSocket& inner,
                                             std::chrono::steady_clock::duration linger) {
    auto executor = co_await asio::this_coro::executor;
    auto in = spawn_task(executor, "relay from the app", relay_messages(outer, inner, true));
    auto out = spawn_task(executor, "relay to the app", relay_messages(inner, outer, false));
    co_await (in.join() || out.join());
    co_await ((in.join() && out.join()) || sleep_for(linger));
    boost::system::error_code ignored;
    beast::get_lowest_layer(inner).close(ignored);
    outer.next_layer().close();
    co_await in.join();
    co_await out.join();
}

// The strand that a strand runs on, so that new strands are not nested.
asio::any_io_executor base_of(const asio::any_io_executor& executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return executor;
}

void size_pipe(LocalSocket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kPipeBytes), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(kPipeBytes), ignored);
}

// Serves the in-process end like any connection, on behalf of the app's
// peer: the in-process side sees who really calls, never a loopback peer.
asio::awaitable<void> relayed_websocket_task(LocalSocket server_end, http::PeerInfo peer,
                                             std::shared_ptr<const http::Router> service) {
    try {
        co_await http::serve(std::move(server_end), peer, std::move(service));
    } catch (const std::exception& e) {
        relay_log().debug("relayed WebSocket ended: {}", e.what());
    }
}

// The whole life of one relayed upgrade, on one strand: the in-process
// handshake (its outcome to `answer`), then, once the app's connection is
// handed over, the app's side of the WebSocket and the pipe.
asio::awaitable<void> relay_task(http::Request request, std::shared_ptr<const http::Router> service,
                                 RelaySettings settings, OneshotSender<InnerAnswer> answer,
                                 OneshotReceiver<OuterUpgrade> outer_upgrade) {
    auto strand = co_await asio::this_coro::executor;
    LocalSocket client_end(strand);
    LocalSocket server_end(base_of(strand));
    boost::system::error_code pair_error;
    asio::local::connect_pair(client_end, server_end, pair_error);
    if (pair_error) {
        answer.send(InnerAnswer{pair_error, {}});
        co_return;
    }
    size_pipe(client_end);
    size_pipe(server_end);
    asio::co_spawn(server_end.get_executor(), relayed_websocket_task(std::move(server_end), request.peer, service),
                   asio::detached);

    InnerWebSocket inner(std::move(client_end));
    inner.read_message_max(settings.message_limit);
    inner.set_option(websocket::stream_base::timeout{settings.answer_limit, websocket::stream_base::none(), false});
    inner.set_option(websocket::stream_base::decorator(replayed_fields(request.headers)));
    std::string host(request.headers.find("host").value_or(""));
    websocket::response_type response;
    auto [ec] = co_await inner.async_handshake(response, host, request.target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        answer.send(InnerAnswer{ec, std::move(response)});
        co_return;
    }
    auto accept_fields = answered_fields(response);
    if (!answer.send(InnerAnswer{{}, std::move(response)})) co_return;

    auto handed_over = co_await outer_upgrade.recv();
    if (!handed_over || !*handed_over) {
        relay_log().debug("WebSocket upgrade not completed: {}", "the app's connection was not handed over");
        co_return;
    }
    http::WebSocket outer(http::UpgradedAsyncStream(std::move(*handed_over), strand));
    outer.read_message_max(settings.message_limit);
    outer.set_option(websocket::stream_base::timeout{settings.answer_limit, websocket::stream_base::none(), false});
    outer.set_option(websocket::stream_base::decorator(std::move(accept_fields)));
    auto [aec] = co_await outer.async_accept(http::to_beast_request(request), asio::as_tuple(asio::use_awaitable));
    if (aec) {
        relay_log().debug("WebSocket upgrade not completed: {}", aec.message());
        co_return;
    }
    co_await pipe_relayed_websocket(outer, inner, settings.linger);
}

}  // namespace

bool is_relayed_upgrade(const http::Request& request) {
    auto upgrade = request.headers.find("upgrade");
    if (!upgrade || !http::iequals(*upgrade, "websocket")) return false;
    if (request.method != "GET") return false;
    if (!request.path().starts_with("/socket.io/")) return false;
    auto query = request.query();
    if (!query) return false;
    bool websocket_transport = false;
    bool sid = false;
    std::string_view rest = *query;
    for (;;) {
        auto amp = rest.find('&');
        auto item = rest.substr(0, amp);
        websocket_transport = websocket_transport || item == "transport=websocket";
        sid = sid || item.starts_with("sid=");
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return websocket_transport && sid;
}

http::Router relayed_connection_service(http::Handler inner) {
    http::Router router;
    router.fallback(std::move(inner));
    return router;
}

http::Response relay_websocket_upgrade(const http::Request& request, std::shared_ptr<const http::Router> service,
                                       const RelaySettings& settings) {
    // Only an HTTP/1.1 connection can be handed over after a 101.
    if (request.version != 11) return http::Response::empty(400);
    return http::later([request, service = std::move(service), settings]() -> asio::awaitable<http::Response> {
        auto [answer_tx, answer_rx] = oneshot<InnerAnswer>();
        auto [outer_tx, outer_rx] = oneshot<OuterUpgrade>();
        auto here = co_await asio::this_coro::executor;
        spawn_task(base_of(here), "WebSocket relay",
                   relay_task(request, service, settings, std::move(answer_tx), std::move(outer_rx)));
        auto answer = co_await answer_rx.recv();
        if (!answer) {
            relay_log().warn("cannot relay a WebSocket upgrade: {}", "the relay ended without an answer");
            co_return http::Response::empty(500);
        }
        if (answer->error == websocket::error::upgrade_declined) co_return pass_through(answer->response);
        if (answer->error) {
            relay_log().warn("cannot relay a WebSocket upgrade: {}", answer->error.message());
            co_return http::Response::empty(500);
        }
        // Beast writes the 101 on the app's connection, from the app's request
        // with the in-process answer's fields; these are for the record.
        http::Response upgraded = pass_through(answer->response);
        auto hand_over = std::make_shared<OneshotSender<OuterUpgrade>>(std::move(outer_tx));
        upgraded.upgrade = std::make_shared<http::UpgradeHandler>(http::UpgradeHandler{
            [hand_over](OuterUpgrade stream) -> asio::awaitable<void> {
                hand_over->send(std::move(stream));
                co_return;
            },
            true});
        co_return upgraded;
    });
}

namespace {

http::Handler relay_in_front(std::shared_ptr<const http::Router> service, http::Handler next,
                             const RelaySettings& settings) {
    return [service = std::move(service), next = std::move(next), settings](http::Request& request) {
        if (is_relayed_upgrade(request)) return relay_websocket_upgrade(request, service, settings);
        return next(request);
    };
}

}  // namespace

http::Handler websocket_relay(http::Handler inner, http::Handler next, const RelaySettings& settings) {
    auto service = std::make_shared<const http::Router>(relayed_connection_service(std::move(inner)));
    return relay_in_front(std::move(service), std::move(next), settings);
}

http::Layer websocket_relay_layer(http::Handler inner, const RelaySettings& settings) {
    // one in-process service for every route the layer wraps
    auto service = std::make_shared<const http::Router>(relayed_connection_service(std::move(inner)));
    return [service, settings](http::Handler next) { return relay_in_front(service, std::move(next), settings); };
}

}  // namespace tessaline::native
