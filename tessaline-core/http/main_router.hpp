#pragma once
// The routes of the HTTP surface that every machine mode serves: health,
// pairing and device routes, the root banner and the API fallback, and the
// error bodies they share. server/server_router.hpp lays them out.

#include "http/router.hpp"
#include "state/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::http {

// {"error": message} with the given status, as application/json.
Response json_error(int status, std::string_view message);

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

}  // namespace tessaline::http
