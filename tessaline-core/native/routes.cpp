#include "native/routes.hpp"

#include "native/route_replies.hpp"
#include "native/routes/job_upload.hpp"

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

    return router;
}

}  // namespace tessaline
