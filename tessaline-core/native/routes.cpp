/*
 * Registers the machine paths on one router, tying each path and its methods to a handler. `add`
 * serves the handlers that need only the native handles and the request; the upload is registered
 * by hand because it also needs the calling device and a streamed body. The handlers' closures
 * hold their own copy of `state.native` and so do not refer back to `state`.
 */
#include "native/routes.hpp"

#include "http/auth.hpp"
#include "native/route_replies.hpp"
#include "native/routes/history_routes.hpp"
#include "native/routes/job_download_routes.hpp"
#include "native/routes/job_upload.hpp"
#include "native/routes/macro_routes.hpp"
#include "native/routes/settings_routes.hpp"
#include "native/routes/watch_routes.hpp"

namespace tessaline {

namespace {

// A route's handler reads the native handles; the router has made sure the
// caller is a paired device before it runs.
using NativeHandler = http::Response (*)(const NativeState&, http::Request&);

// A route that names no policy, a GET included, gets the buffered JSON one, so a new route with
// large bodies must pass its own.
void add(http::Router& router, const AppState& state, std::string_view path, std::string_view methods,
         NativeHandler handler, http::BodyPolicy policy = native::json_body_policy()) {
    router.route(
        path, methods, http::Access::paired_device,
        [native = state.native, handler](http::Request& request, const pairing::PairedDevice&) {
            // The router's device argument is dropped here, and the handles are dereferenced on
            // each request, so `state.native` must be set when the routes are built.
            return handler(*native, request);
        },
        std::move(policy));
}

}  // namespace

http::Router native_routes(const AppState& state) {
    http::Router router(http::paired_device_authenticator(state));
    // Programs: uploads and downloads. The upload names the caller as the
    // job's requesting device.
    router.route(
        "/api/job", "POST", http::Access::paired_device,
        [native = state.native](http::Request& request, const pairing::PairedDevice& caller) {
            return native::create_job_route(*native, request, caller);
        },
        http::BodyPolicy::stream());

    // Job views, settings, tool, macros, watch folder and history.
    add(router, state, "/api/gcode/{sha256}", "GET", native::serve_program);
    // The names in braces are the keys the handlers give to `request.param`.
    // `serve_revision_part`, for one, reads "id" and "revision" and takes a missing one as empty
    // text, so a rename here must be made there too.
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
    // One handler answers both methods, so telling GET from POST is left to the handler.
    add(router, state, "/api/watch/files", "GET,POST", native::watch_files_route);
    add(router, state, "/api/watch/file", "GET,POST", native::watch_file_route);
    add(router, state, "/api/jobs", "GET", native::list_jobs_route);
    add(router, state, "/api/jobs/{id}/program", "GET", native::serve_history_program);

    return router;
}

}  // namespace tessaline
