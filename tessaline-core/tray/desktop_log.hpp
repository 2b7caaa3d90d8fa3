#pragma once
// The tray's desktop log target, shared by the desktop helpers and the server
// thread that runs the server beside the tray.

#include "logging/logging.hpp"

namespace tessaline::tray {
const Logger& desktop_log();
}  // namespace tessaline::tray
