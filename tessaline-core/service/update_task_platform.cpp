/*
 * Hands a staged release to the scheduled update task and waits for its answer. The release's
 * parent folder receives the request, the scheduler starts the task, and the install's result file
 * is polled until it carries the request's id or time runs out. The three operations by which a
 * server would replace itself return a fixed error instead.
 */
#include "service/update_task_platform.hpp"

#include "platform/program_path.hpp"
#include "service/update_task_exchange.hpp"
#include "service/update_tasks.hpp"
#include "update/install_layout.hpp"
#include "update/settings.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>

namespace tessaline {

namespace fs = std::filesystem;

// Keeps a plain pointer to the scheduler, which must outlive this object.
TaskUpdatePlatform::TaskUpdatePlatform(platform::TaskScheduler& scheduler, TaskPlatformOptions options)
    : scheduler_(&scheduler), options_(std::move(options)) {}

std::optional<fs::path> TaskUpdatePlatform::install_root() const {
    if (!options_.program) return update::find_install();
    return update::locate_install(*options_.program).root();
}

std::expected<update::Strategy, std::string> TaskUpdatePlatform::restart_strategy() const {
    return std::unexpected(std::string(kTaskInstalls));
}

std::expected<fs::path, std::string> TaskUpdatePlatform::unpack_app_bundle(const fs::path&, const fs::path&) const {
    return std::unexpected(std::string(kTaskInstalls));
}

std::expected<void, std::string> TaskUpdatePlatform::start_apply_helper(const fs::path&, const fs::path&) const {
    return std::unexpected(std::string(kTaskInstalls));
}

std::vector<update::Failure> TaskUpdatePlatform::install_update_settings() const {
    auto root = install_root();
    if (!root) return {};
    return update::load_install_update_settings(*root);
}

std::expected<update::TaskAnswer, std::string> TaskUpdatePlatform::install_via_update_task(
    const fs::path& staged_folder) const {
    auto root = install_root();
    if (!root) return std::unexpected(std::string("this program is not run from an install"));

    // For staging/1.4.0 the request goes into staging and asks for version 1.4.0. A path ending in
    // a slash has an empty last part and is refused, as is a name that JSON text could not carry
    // unchanged.
    const fs::path parent = staged_folder.parent_path();
    const std::string name = staged_folder.filename().native();
    if (parent.empty() || name.empty() || to_valid_utf8(name) != name)
        return std::unexpected(fmt::format("{} is not a staged release", staged_folder.string()));

    // The request has to be on disk before the task starts, because the task reads it from there.
    auto id = write_install_request(parent, name);
    if (!id) return std::unexpected(fmt::format("cannot ask for the install: {}", id.error().message()));
    if (auto run = run_update_task_now(*scheduler_, "Update"); !run) return std::unexpected(run.error().message());

    const auto deadline = options_.clock.now() + options_.answer_within;
    const fs::path result_file = task_result_path(*root);
    while (options_.clock.now() < deadline) {
        // Sleeps before each read, so with the defaults of 180 s and 500 ms there are at most
        // about 360 reads.
        options_.clock.sleep(options_.poll_every);
        auto result = read_task_result(result_file);
        if (!result || result->id != *id) continue;
        if (result->state == TaskState::Refused)
            return update::TaskRefused{result->reason.value_or("the update task refused")};
        // Any state but a refusal counts as taken over, since a poll can miss "installing" and
        // find the final state already there.
        return update::TaskTookOver{};
    }
    return std::unexpected(std::string("the update task did not answer"));
}

}  // namespace tessaline
