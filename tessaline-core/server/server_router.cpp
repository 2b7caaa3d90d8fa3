#include "server/server_router.hpp"

#include "http/driver_proxy.hpp"
#include "http/main_router.hpp"
#include "http/open_route_guards.hpp"
#include "http/update_routes.hpp"
#include "native/routes.hpp"
#include "native/socket_layer.hpp"

namespace tessaline::http {

Router build_router(const AppState& state, std::shared_ptr<SocketService> socket_service) {
    Router router;
    router.get("/api/health", for_own_host(state, [state](Request&) { return get_health(state); }));
    router.nest("/api/pair", pairing_router(state));
    router.nest("/api/update", update_router(state));
    if (socket_service) {
        router.merge(native_routes(state));
        router.get("/", for_own_host(state, [](Request&) { return root_banner(); }));
        router.fallback([state](Request& request) { return api_fallback(state, request); });
        router.layer([socket_service](Handler inner) { return native_socket_layer(socket_service, std::move(inner)); });
        // A polling body goes to its session as it comes, which takes no
        // larger payload than it announces.
        router.body_policy_where(socketio::Server::serves, socketio::Server::body_policy());
    } else {
        // Bodies go to the driver as they come, never held whole here.
        router.fallback([state](Request& request) { return proxy_to_driver(state, request); }, BodyPolicy::stream());
    }
    return router;
}

}  // namespace tessaline::http
