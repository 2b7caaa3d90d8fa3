/*
 * Answers the updater's questions on Linux: whether the server may be restarted, and how an apply
 * helper is started outside the service. Bundle unpacking and the update task are refused with a
 * fixed text. Each operation puts its name in a mutex-guarded list before it does anything else,
 * so refused calls are recorded too. The process's standing is fetched anew at each question
 * through a stored function.
 */
#include "update/linux_platform.hpp"

#include "platform/run_program.hpp"

#include <fmt/format.h>

namespace tessaline::update {

LinuxUpdatePlatform::LinuxUpdatePlatform(std::filesystem::path cgroup_file)
    : standing_([cgroup_file = std::move(cgroup_file)] { return platform::process_standing(cgroup_file); }) {}

LinuxUpdatePlatform::LinuxUpdatePlatform(std::function<platform::ProcessStanding()> standing)
    : standing_(std::move(standing)) {}

void LinuxUpdatePlatform::note(std::string what) const {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(what));
}

std::vector<std::string> LinuxUpdatePlatform::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

std::expected<Strategy, std::string> LinuxUpdatePlatform::restart_strategy() const {
    note("restart_strategy");
    auto standing = standing_();
    // The unit is tested before root, so a server started from a shell hears that the unit does
    // not run it, even when it also lacks root.
    if (standing.system_unit != kServiceUnit || !standing.parent_is_init) {
        return std::unexpected(fmt::format("this server is not run by the system unit {}", kServiceUnit));
    }
    if (!standing.is_root) return std::unexpected(fmt::format("needs-admin: restarting {} needs root", kServiceUnit));
    return SystemdStrategy{std::string(kServiceUnit)};
}

std::expected<std::filesystem::path, std::string> LinuxUpdatePlatform::unpack_app_bundle(const std::filesystem::path&,
                                                                                         const std::filesystem::path&) const {
    note("unpack_app_bundle");
    return std::unexpected("this system has no app bundle");
}

bool LinuxUpdatePlatform::installs_through_task() const {
    note("installs_through_task");
    return false;
}

std::expected<TaskAnswer, std::string> LinuxUpdatePlatform::install_via_update_task(const std::filesystem::path&) const {
    note("install_via_update_task");
    return std::unexpected("this system has no update task");
}

// A helper forked by the server would die with it when systemd stops the
// service; as a transient unit of its own it lives on.
std::expected<void, std::string> LinuxUpdatePlatform::start_apply_helper(const std::filesystem::path& helper,
                                                                         const std::filesystem::path& plan) const {
    note("start_apply_helper");
    // Numbering starts at 1 for each object: its first helper runs as tessaline-update-apply-1,
    // the next as -2. The atomic keeps concurrent calls from sharing a name.
    auto n = helper_starts_.fetch_add(1) + 1;
    // --collect lets systemd unload the unit even after a failure, and -- ends systemd-run's own
    // options so that --plan reaches the helper.
    std::vector<std::string> args = {fmt::format("--unit=tessaline-update-apply-{}", n), "--collect", "--quiet", "--",
                                     helper.native(), "update-apply", "--plan", plan.native()};
    // Exit code 0 means the unit was started, not that the helper has finished, as --wait is not
    // passed.
    auto exit = platform::run_program(systemd_run_, args);
    if (!exit) return std::unexpected(exit.error().chain());
    if (exit->code != 0) return std::unexpected(fmt::format("{} ended with exit code {}", systemd_run_.native(), exit->code));
    return {};
}

std::vector<Failure> LinuxUpdatePlatform::install_update_settings() const {
    note("install_update_settings");
    return {};
}

}  // namespace tessaline::update
