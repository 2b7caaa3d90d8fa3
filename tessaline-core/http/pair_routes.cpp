#include "http/main_router.hpp"

namespace tessaline::http {

// The pairing flow and device routes mount here as the pairing module
// provides them.
Router pairing_router(const AppState&) { return Router(); }

}  // namespace tessaline::http
