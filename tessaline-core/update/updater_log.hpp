#pragma once
// The updater's log target, shared by the check, the download, the install
// and the outcome, so that one filter follows an update from end to end.

#include "logging/logging.hpp"

namespace tessaline::update {
const Logger& updater_log();
}  // namespace tessaline::update
