#pragma once
// The whole HTTP surface of the server, laid out by machine mode: the routes
// every mode serves, then either the machine routes with the root banner, the
// API fallback and the socket layer (native) or the fallback to the driver
// (driver). The run builds it once and hands it to the listener.

#include "http/router.hpp"
#include "state/app_state.hpp"

#include <memory>

namespace tessaline {
struct SocketService;
}

namespace tessaline::http {

// With a socket service the native layout, without one the driver layout.
Router build_router(const AppState& state, std::shared_ptr<SocketService> socket_service);

}  // namespace tessaline::http
