#include "native/routes/history_routes.hpp"

#include "http/auth.hpp"
#include "pairing/state_file.hpp"
#include "native/routes.hpp"
#include "native/routes/job_views.hpp"
#include "native/routes/json_body.hpp"
#include "native/routes/msg_reply.hpp"

#include <tessaline/job/surface_map.hpp>

namespace tessaline::native {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

http::Response list_jobs_route(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    return json_reply(history_jobs_json(*state.native->history));
}

http::Response serve_surface_map(AppState state, http::Request& request) {
    if (auto caller = http::authenticate_request(request, state); !caller) return std::move(caller.error());
    const std::string name = ascii_lower(request.param("sha256").value_or(""));
    // The maps folder comes with the loaded job: without one no map is served.
    const auto view = view_loaded_job(*state.native);
    std::optional<job::SurfaceMap> map;
    if (view->job && view->job->store) map = load_surface_map(view->job->store->surface_maps_folder, name);
    if (!map) return msg_reply(404, "This surface map is no longer on the server.");
    return http::Response::text(200, job::write_surface_map_json(*map), "application/json");
}

}  // namespace tessaline::native
