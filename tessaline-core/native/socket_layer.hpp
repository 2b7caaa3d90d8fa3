#pragma once
// Native mode's socket.io entry in front of the routes.

#include "http/router.hpp"
#include "runtime/task.hpp"
#include "socketio/server.hpp"

#include <memory>

namespace tessaline {

// The socket.io server of native mode; its presence selects the native
// layout of the router.
struct SocketService {
    std::shared_ptr<socketio::Server> server;
    // Closes every session once the shutdown signal comes.
    TaskHandle shutdown_task;
};

// Starts the socket.io server with its one namespace "/".
std::shared_ptr<SocketService> register_socket_namespace(const asio::any_io_executor& executor,
                                                         socketio::Namespace root, ShutdownReceiver shutdown,
                                                         socketio::Settings settings = {});

// Puts the socket.io entry in front of one route: requests whose path begins
// with "/socket.io" go to the server, the others to `inner` unchanged.
http::Handler native_socket_layer(std::shared_ptr<SocketService> service, http::Handler inner);

}  // namespace tessaline
