#include "native/routes/watch_routes.hpp"

#include "http/auth.hpp"
#include "native/routes.hpp"
#include "native/routes/json_body.hpp"
#include "native/watch/listing.hpp"
#include "native/watch/request_parameter.hpp"
#include "pairing/state_file.hpp"

#include <cnc/gcode/unicode_text.hpp>

#include <expected>

namespace tessaline::native {
namespace {

// Stand-in until the shared query reader lands.
std::expected<QueryParameters, http::Response> read_query(const http::Request& request) {
    QueryParameters out;
    auto query = request.query();
    if (!query) return out;
    std::string_view rest = *query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = http::percent_decode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? "" : http::percent_decode(pair.substr(eq + 1), true);
        if (!cnc::gcode::is_valid_utf8(name) || !cnc::gcode::is_valid_utf8(value))
            return std::unexpected(http::Response::text(400, "Failed to deserialize query string: invalid UTF-8",
                                                        "text/plain; charset=utf-8"));
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

}  // namespace

http::Response watch_status_route(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    json::Object answer;
    answer.emplace("configured", state.native->watch_folder.has_value());
    return json_reply(answer);
}

http::Response watch_files_route(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    auto query = read_query(request);
    if (!query) return std::move(query.error());
    const std::string path = request_parameter(request.body, *query, "path");
    return json_reply(list_watch_folder(state.native->watch_folder, path));
}

}  // namespace tessaline::native
