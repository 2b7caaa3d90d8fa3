#include "http/main_router.hpp"

#include "build_version.hpp"
#include "http/auth.hpp"
#include "pairing/service.hpp"
#include "time_text.hpp"

#include <tessaline/json/json.hpp>

namespace tessaline::http {

Response json_error(int status, std::string_view message) {
    json::Object body;
    body.emplace("error", json::Value(message));
    return Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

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

}  // namespace tessaline::http
