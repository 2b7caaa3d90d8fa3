#include "native/routes.hpp"

#include "native/route_replies.hpp"
#include "native/routes/history_routes.hpp"
#include "native/routes/job_download_routes.hpp"
#include "native/routes/job_upload.hpp"
#include "native/routes/macro_routes.hpp"
#include "native/routes/settings_routes.hpp"
#include "native/routes/watch_routes.hpp"

namespace tessaline {

namespace {

using native::clone_app_state;

// A route whose handler takes its own copy of the state.
using StateHandler = http::Response (*)(AppState, http::Request&);

void add(http::Router& router, const AppState& state, std::string_view path, std::string_view methods,
         StateHandler handler, http::BodyPolicy policy = native::json_body_policy()) {
    router.route(
        path, methods, [state, handler](http::Request& request) { return handler(clone_app_state(state), request); },
        std::move(policy));
}

}  // namespace

http::Router native_routes(const AppState& state) {
    http::Router router;
    // Programs: uploads and downloads.
    add(router, state, "/api/job", "POST", native::create_job_route, http::BodyPolicy::stream());

    // Job views, settings, tool, macros, watch folder and history.
    add(router, state, "/api/gcode/{sha256}", "GET", native::serve_program);
    add(router, state, "/api/job/{id}/{revision}/product", "GET", native::serve_job_product);
    add(router, state, "/api/job/{id}/{revision}/provenance", "GET", native::serve_job_provenance);
    add(router, state, "/api/surface-maps/{sha256}", "GET", native::serve_surface_map);
    add(router, state, "/api/machine/settings", "GET", native::get_machine_settings_route);
    add(router, state, "/api/machine/settings/{key}", "PUT", native::put_machine_setting_route);
    add(router, state, "/api/tool", "GET", native::get_tool_route);
    add(router, state, "/api/tool", "POST", native::post_tool_route);
    add(router, state, "/api/macros", "GET", native::get_macros_route);
    add(router, state, "/api/macros", "POST", native::post_macro_route);
    add(router, state, "/api/macros/{id}", "GET", native::get_macro_route);
    add(router, state, "/api/macros/{id}", "PUT", native::put_macro_route);
    add(router, state, "/api/macros/{id}", "DELETE", native::delete_macro_route);
    add(router, state, "/api/watch/status", "GET", native::watch_status_route);
    add(router, state, "/api/watch/files", "GET,POST", native::watch_files_route);
    add(router, state, "/api/watch/file", "GET,POST", native::watch_file_route);
    add(router, state, "/api/jobs", "GET", native::list_jobs_route);
    add(router, state, "/api/jobs/{id}/program", "GET", native::serve_history_program);

    return router;
}

}  // namespace tessaline
