#pragma once
// The whole HTTP surface of the server: health, pairing and device routes,
// update routes, and by machine mode either the machine routes with the root
// banner and the API fallback (native) or the fallback to the driver (driver).

#include "http/router.hpp"
#include "state/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline {
struct SocketService;
}

namespace tessaline::http {

// {"error": message} with the given status, as application/json.
Response json_error(int status, std::string_view message);
Response json_error_owned(int status, std::string message);

// GET "/" in native mode: "tessaline-server v0.6.0 — OK" as text/plain.
Response root_banner();

// Native mode: 401 for API paths without a valid token, else 404 empty.
Response api_fallback(const AppState& state, const Request& request);

// GET "/api/health".
Response get_health(const AppState& state);
json::Value protocol_info();

// The routes nested under "/api/pair" (pairing flow, devices, push
// registrations), built by the pairing and push modules.
Router pairing_router(const AppState& state);

// With a socket service the native layout, without one the driver layout.
Router build_router(const AppState& state, std::shared_ptr<SocketService> socket_service);

}  // namespace tessaline::http
