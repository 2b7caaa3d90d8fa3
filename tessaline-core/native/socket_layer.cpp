#include "native/socket_layer.hpp"

namespace tessaline {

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
        }(service->server, std::move(shutdown)));
    return service;
}

http::Handler native_socket_layer(std::shared_ptr<SocketService> service, http::Handler inner) {
    return [service = std::move(service), inner = std::move(inner)](http::Request& request) -> http::Response {
        // The WebSocket upgrade relay takes its requests here, before the engine.
        if (service && service->server && socketio::Server::serves(request.path()))
            return service->server->handle(request);
        return inner(request);
    };
}

}  // namespace tessaline
