#pragma once
// Native mode's machine routes and the handles they read.

#include "http/router.hpp"
#include "native/service/service_handle.hpp"
#include "state/app_state.hpp"
#include "time_text.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace tessaline {

namespace machine {
class MachineConfigStore;
}
namespace history {
class HistoryStore;
}
namespace job {
class ProgramStore;
}

// The machine service's handles that the native routes and the socket hub
// use. Copying it copies each handle; nothing is deep-copied.
struct NativeState {
    native::ServiceHandle service;  // the inbox and the values the service publishes
    std::shared_ptr<machine::MachineConfigStore> config;
    std::shared_ptr<job::ProgramStore> programs;
    std::shared_ptr<job::JobStore> jobs;
    std::shared_ptr<history::HistoryStore> history;
    std::optional<std::filesystem::path> watch_folder;  // resolved at start; none when not configured
    WallClock clock;
};

// The router of the machine paths (native mode). Every route is for paired
// devices only (the router authenticates with `state`'s pairing service) and
// its handler reads `state.native`; every route reads its body whole up to
// 1 MiB (`json_body_policy`) except the upload, which streams it.
http::Router native_routes(const AppState& state);

}  // namespace tessaline
