#include "native/socket_layer.hpp"

namespace tessaline {

http::Handler native_socket_layer(std::shared_ptr<SocketService>, http::Handler inner) { return inner; }

}  // namespace tessaline
