#pragma once
// The update routes under "/api/update" for paired apps: the status, a
// settings change and a check now. Both machine modes mount them.

#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tessaline::http {

// Routes relative to "/api/update"; empty without an updater.
Router update_router(const AppState& state);

}  // namespace tessaline::http
