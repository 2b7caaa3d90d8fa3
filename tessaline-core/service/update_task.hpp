#pragma once
// `update-apply --windows-task`: the elevated update task. It finds the
// install it runs from, reads the request the server left beside its staged
// releases, checks and places the staged release as a new version folder,
// asks the install's running server for the hand-over, writes "installing"
// (the server stops waiting), swaps the install with the apply step and
// writes the outcome to result.json. No server of this build hands an
// install to it: run by hand it refuses from the build folder and, in an
// install, answers the request it finds.

#include "error.hpp"
#include "platform/service_manager.hpp"
#include "service/staged_release.hpp"
#include "service/update_task_exchange.hpp"
#include "update/apply.hpp"
#include "update/plan.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline {

struct TaskRefusal {
    std::string reason;
};
struct TaskApplied {
    update::ApplyResult answer;
    std::string from_version;
    std::string to_version;
    std::filesystem::path version_folder;
};
using TaskOutcome = std::variant<TaskRefusal, TaskApplied>;

// What the task acts through; tests put stand-ins in.
struct TaskServices {
    platform::ServiceManager* services = nullptr;
    // The ids of the install's running programs of those names.
    std::function<std::vector<std::uint32_t>(const std::filesystem::path&, const std::vector<std::string>&)>
        install_processes;
    std::function<std::vector<std::uint16_t>(std::uint32_t)> listening_ports;
    // The apply step for a plan.
    std::function<boost::asio::awaitable<update::ApplyResult>(update::Plan)> apply;
};

// The plan of the swap, kept in memory: current re-pointed from
// versions/<from> to versions/<to>, the service ("Tessaline") or the tray
// program ("\Tessaline\Start app") restarted, health asked on the granting
// port.
update::Plan build_task_plan(const TaskContext& context, const StagedRelease& release, bool service_running,
                             std::uint32_t pid, std::uint16_t port);

// Writes <install>/update/result.json; a failure is logged and otherwise
// ignored, as the task has no one else to tell.
void write_task_result(const std::filesystem::path& install_root, const std::optional<std::string>& id,
                       const std::optional<std::string>& version, TaskState state,
                       std::optional<std::string> reason);

// The whole install for a request, or the reader's error text.
boost::asio::awaitable<TaskOutcome> apply_windows_install(std::expected<InstallRequest, std::string> request,
                                                          const TaskContext& context, const TaskServices& services);

// Reads the request, runs the install and acts on its outcome: result.json,
// the old versions pruned after a kept one, the new folder removed after a
// failed one unless current still names it. The error is the refusal or the
// apply step's reason.
[[nodiscard]] Result<> answer_update_request(const TaskContext& context, const TaskServices& services);

}  // namespace tessaline
