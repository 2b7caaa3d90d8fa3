#include "native/routes.hpp"

namespace tessaline {

http::Router native_routes(const AppState&) { return http::Router(); }

}  // namespace tessaline
