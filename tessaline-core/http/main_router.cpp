/*
 * Builds the small answers shared by the server's routes: JSON errors, the banner, the fallback
 * and the health report. Each function returns a finished Response or JSON value. The health
 * report joins text fixed at its first call with the driver status and uptime read on each call.
 */
#include "http/main_router.hpp"

#include "build_version.hpp"
#include "http/auth.hpp"
#include "pairing/service.hpp"
#include "time_text.hpp"

#include <tessaline/json/json.hpp>

#include <array>
#include <charconv>

namespace tessaline::http {

// The message goes through the JSON writer, so quotes or control characters in it cannot break the
// body.
Response json_error(int status, std::string_view message) {
    json::Object body;
    body.emplace("error", json::Value(message));
    return Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

Response root_banner() {
    // The escaped bytes are the UTF-8 form of the dash. The space after them also ends the last
    // hex escape.
    return Response::text(200, "tessaline-server v" + std::string(kVersion) + " \xE2\x80\x94 OK", "text/plain");
}

Response api_fallback(const AppState& state, const Request& request) {
    std::string_view path = request.path();
    if (path.empty()) path = "/";
    // The slash matters: "/api" and "/api/x" need a token, while "/apix" goes straight to 404.
    if (path == "/api" || path.starts_with("/api/")) {
        auto token = token_from_request(request.headers);
        // The order guards the dereferences: a missing token or an absent pairing service answers
        // 401 before authenticate_token is reached.
        if (!token || !state.pairing || !pairing::authenticate_token(*state.pairing, *token)) return unauthorized();
    }
    return Response::empty(404);
}

// get_health writes this into its fixed text once, so the value must stay constant while the
// process runs.
json::Value protocol_info() {
    json::Object o;
    o.emplace("version", json::Value(7));
    o.emplace("minClient", json::Value(7));
    return json::Value(std::move(o));
}

Response get_health(const AppState& state) {
    auto uptime = std::chrono::steady_clock::now() - state.started;
    auto seconds = uptime.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    // Polled by apps and by the driver's supervisor, and the same in every
    // answer but for the driver's status and the uptime: the rest of the
    // text is written once. Members in the byte order of their names, as an
    // object is written.
    struct Fixed {
        std::string after_driver;  // up to the uptime's digits
        std::string after_uptime;
    };
    // Initialised once, even when first calls come from several threads, and only read afterwards.
    static const Fixed fixed = [] {
        Fixed f;
        f.after_driver = ",\"protocol\":" + json::write_value(protocol_info()) + ",\"startedAt\":";
        json::append_string(f.after_driver, format_timestamp_ms(started_at_ms()));
        f.after_driver += ",\"status\":\"ok\",\"uptime\":";
        f.after_uptime = ",\"version\":";
        json::append_string(f.after_uptime, kVersion);
        f.after_uptime += '}';
        return f;
    }();
    Response r;
    r.headers.add("content-type", "application/json");
    std::string& body = r.body;
    body.reserve(32 + fixed.after_driver.size() + fixed.after_uptime.size());
    body += "{\"driver\":";
    json::append_string(body, driver_status_name(state.driver.driver_status.get().code));
    body += fixed.after_driver;
    // A signed 64-bit number takes at most 20 characters, so the conversion always fits.
    std::array<char, 24> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::int64_t>(seconds));
    body.append(digits.data(), end);
    body += fixed.after_uptime;
    return r;
}

}  // namespace tessaline::http
