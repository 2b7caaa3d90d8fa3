#include "native/socket_layer.hpp"

#include "native/upgrade/relay.hpp"

#include <chrono>

namespace tessaline {

// How long the server's end waits for its sessions to finish closing.
constexpr auto kSessionsCloseLimit = std::chrono::seconds(2);

std::shared_ptr<SocketService> register_socket_namespace(const asio::any_io_executor& executor,
                                                         socketio::Namespace root, ShutdownReceiver shutdown,
                                                         socketio::Settings settings) {
    auto service = std::make_shared<SocketService>();
    service->server = std::make_shared<socketio::Server>(executor, std::move(root), settings);
    service->shutdown_task = spawn_task(
        executor, "socket.io shutdown",
        [](std::shared_ptr<socketio::Server> server, ShutdownReceiver shutdown) -> asio::awaitable<void> {
            co_await wait_for_shutdown(std::move(shutdown));
            server->close_all();
            // The sessions end before the runtime does: one it dropped
            // mid-close would leave its WebSocket's relay waiting forever.
            const auto limit = std::chrono::steady_clock::now() + kSessionsCloseLimit;
            while (server->session_count() > 0 && std::chrono::steady_clock::now() < limit)
                co_await sleep_for(std::chrono::milliseconds(10));
        }(service->server, std::move(shutdown)));
    return service;
}

http::Handler native_socket_layer(std::shared_ptr<SocketService> service, http::Handler inner) {
    if (!service || !service->server) return inner;
    http::Handler engine = [server = service->server](http::Request& request) { return server->handle(request); };
    http::Handler routed = [engine, inner = std::move(inner)](http::Request& request) -> http::Response {
        if (socketio::Server::serves(request.path())) return engine(request);
        return inner(request);
    };
    // An app's move from polling to a WebSocket is relayed before anything
    // else sees it, into a connection that reaches only the engine.
    return native::websocket_relay(std::move(engine), std::move(routed));
}

}  // namespace tessaline
