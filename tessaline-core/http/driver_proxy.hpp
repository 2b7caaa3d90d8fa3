#pragma once
// Driver mode: everything no route matches goes to the machine driver.
// Placeholder until driver mode is built: the driver is never reachable.

#include "http/message.hpp"
#include "state/app_state.hpp"

namespace tessaline {

http::Response proxy_to_driver(const AppState& state, const http::Request& request);

}  // namespace tessaline
