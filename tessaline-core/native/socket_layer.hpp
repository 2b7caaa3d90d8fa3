#pragma once
// Native mode's socket.io entry in front of the routes.
// Placeholder until the socket.io endpoint is built: SocketService holds
// nothing and the layer passes every request through.

#include "http/router.hpp"

#include <memory>

namespace tessaline {

// The socket.io server of native mode; its presence selects the native
// layout of the router.
struct SocketService {};

// Puts the socket.io entry in front of one route.
http::Handler native_socket_layer(std::shared_ptr<SocketService> service, http::Handler inner);

}  // namespace tessaline
