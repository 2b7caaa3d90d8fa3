#include "native/routes.hpp"

#include "native/routes/history_routes.hpp"
#include "native/routes/macro_routes.hpp"
#include "native/routes/settings_routes.hpp"
#include "native/routes/watch_routes.hpp"

namespace tessaline {

http::Router native_routes(const AppState& state) {
    http::Router router;
    const auto with_state = [&state](http::Response (*handler)(AppState, http::Request&)) {
        return [state, handler](http::Request& request) { return handler(state, request); };
    };
    router.get("/api/surface-maps/{sha256}", with_state(native::serve_surface_map));
    router.get("/api/machine/settings", with_state(native::get_machine_settings_route));
    router.put("/api/machine/settings/{key}", with_state(native::put_machine_setting_route));
    router.get("/api/tool", with_state(native::get_tool_route));
    router.post("/api/tool", with_state(native::post_tool_route));
    router.get("/api/macros", with_state(native::get_macros_route));
    router.post("/api/macros", with_state(native::post_macro_route));
    router.get("/api/macros/{id}", with_state(native::get_macro_route));
    router.put("/api/macros/{id}", with_state(native::put_macro_route));
    router.del("/api/macros/{id}", with_state(native::delete_macro_route));
    router.get("/api/watch/status", with_state(native::watch_status_route));
    router.route("/api/watch/files", "GET,POST", with_state(native::watch_files_route));
    router.get("/api/jobs", with_state(native::list_jobs_route));
    return router;
}

}  // namespace tessaline
