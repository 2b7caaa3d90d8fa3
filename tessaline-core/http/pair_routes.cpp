/*
 * Joins the flow and device routes into one router; a path and method in both would throw.
 */
#include "http/main_router.hpp"
#include "http/pair/pair_routes.hpp"

namespace tessaline::http {

Router pairing_router(const AppState& state) {
    Router router;
    router.merge(pairing_flow_routes(state));
    router.merge(device_routes(state));
    return router;
}

}  // namespace tessaline::http
