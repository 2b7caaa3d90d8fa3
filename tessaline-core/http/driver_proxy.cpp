#include "http/driver_proxy.hpp"

#include "http/main_router.hpp"

namespace tessaline {

http::Response proxy_to_driver(const AppState&, const http::Request&) {
    return http::json_error(502, "the machine driver is not reachable");
}

}  // namespace tessaline
