#include "http/main_router.hpp"

#include "http/auth.hpp"
#include "http/driver_proxy.hpp"
#include "http/update_routes.hpp"
#include "native/routes.hpp"
#include "native/socket_layer.hpp"
#include "pairing/service.hpp"
#include "time_text.hpp"

#include <tessaline/json/json.hpp>

namespace tessaline::http {

Response json_error(int status, std::string_view message) {
    json::Object body;
    body.emplace("error", json::Value(message));
    return Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

Response json_error_owned(int status, std::string message) { return json_error(status, message); }

Response root_banner() {
    return Response::text(200, "tessaline-server v" + std::string(kVersion) + " \xE2\x80\x94 OK", "text/plain");
}

Response api_fallback(const AppState& state, const Request& request) {
    std::string_view path = request.path();
    if (path.empty()) path = "/";
    if (path == "/api" || path.starts_with("/api/")) {
        auto token = token_from_request(request.headers);
        if (!token || !state.pairing || !pairing::authenticate_token(*state.pairing, *token)) return unauthorized();
    }
    return Response::empty(404);
}

json::Value protocol_info() {
    json::Object o;
    o.emplace("version", json::Value(7));
    o.emplace("minClient", json::Value(7));
    return json::Value(std::move(o));
}

Response get_health(const AppState& state) {
    auto uptime = std::chrono::steady_clock::now() - state.started;
    auto seconds = uptime.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    json::Object o;  // written in byte order of the names
    o.emplace("status", json::Value("ok"));
    o.emplace("version", json::Value(kVersion));
    o.emplace("startedAt", json::Value(format_timestamp_ms(started_at_ms())));
    o.emplace("protocol", protocol_info());
    o.emplace("uptime", json::Value(static_cast<std::int64_t>(seconds)));
    o.emplace("driver", json::Value(driver_status_name(state.driver.driver_status.get().code)));
    return Response::json_text(200, json::write_value(json::Value(std::move(o))));
}

Router build_router(const AppState& state, std::shared_ptr<SocketService> socket_service) {
    Router router;
    router.get("/api/health", [state](Request&) { return get_health(state); });
    router.nest("/api/pair", pairing_router(state));
    router.nest("/api/update", update_router(state));
    if (socket_service) {
        router.merge(native_routes(state));
        router.get("/", [](Request&) { return root_banner(); });
        router.fallback([state](Request& request) { return api_fallback(state, request); });
        router.layer([socket_service](Handler inner) { return native_socket_layer(socket_service, std::move(inner)); });
        // A polling body is one engine.io payload: no larger than the engine takes.
        router.body_policy_where(socketio::Server::serves,
                                 BodyPolicy::buffered(1'000'000, [] { return Response::empty(413); }));
    } else {
        // Bodies go to the driver as they come, never held whole here.
        router.fallback([state](Request& request) { return proxy_to_driver(state, request); }, BodyPolicy::stream());
    }
    return router;
}

}  // namespace tessaline::http
