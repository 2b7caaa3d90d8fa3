#pragma once
// Native mode's machine routes and the handles they read.
// Placeholder until the native routes are built: NativeState holds nothing
// and the router routes nothing.

#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tessaline {

struct NativeState {};

// The router of the machine paths (native mode).
http::Router native_routes(const AppState& state);

}  // namespace tessaline
