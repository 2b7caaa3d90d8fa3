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
    // Polled by apps and by the driver's supervisor: written straight out,
    // with the members in the byte order of their names as an object has
    // them, and the start's text made once.
    static const std::string started_at = format_timestamp_ms(started_at_ms());
    static const json::Value protocol = protocol_info();
    Response r;
    r.headers.add("content-type", "application/json");
    r.body.reserve(160);
    json::Writer out(r.body);
    out.begin_object();
    out.key("driver");
    out.string(driver_status_name(state.driver.driver_status.get().code));
    out.key("protocol");
    out.value(protocol);
    out.key("startedAt");
    out.string(started_at);
    out.key("status");
    out.string("ok");
    out.key("uptime");
    out.i64(static_cast<std::int64_t>(seconds));
    out.key("version");
    out.string(kVersion);
    out.end_object();
    return r;
}

}  // namespace tessaline::http
