#pragma once
// The update platform of a system whose server never replaces its own files:
// every install is handed to the elevated "Update" task through the request
// and result files, and the server only waits for the task's answer. No
// server of this build runs on it; it is the road the task's own tests take.

#include "platform/system_tools.hpp"
#include "service/service_control.hpp"
#include "update/update_platform.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace tessaline {

inline constexpr std::string_view kTaskInstalls = "on Windows the update task installs";

struct TaskPlatformOptions {
    // The program whose install is handed over: the running one by default.
    std::optional<std::filesystem::path> program;
    std::chrono::milliseconds answer_within{180'000};
    std::chrono::milliseconds poll_every{500};
    WaitClock clock = WaitClock::system();
};

class TaskUpdatePlatform final : public update::UpdatePlatform {
public:
    TaskUpdatePlatform(platform::TaskScheduler& scheduler, TaskPlatformOptions options = {});

    std::expected<update::Strategy, std::string> restart_strategy() const override;
    std::expected<std::filesystem::path, std::string> unpack_app_bundle(const std::filesystem::path& staged_app,
                                                                        const std::filesystem::path& staging) const override;
    bool installs_through_task() const override { return true; }
    // Writes the request beside the staged folder, runs the task and reads
    // result.json every poll until one carries the request's id; an older
    // result is left where it is.
    std::expected<update::TaskAnswer, std::string> install_via_update_task(
        const std::filesystem::path& staged_folder) const override;
    std::expected<void, std::string> start_apply_helper(const std::filesystem::path& helper,
                                                        const std::filesystem::path& plan) const override;
    // The failures recorded in the install's own settings file.
    std::vector<update::Failure> install_update_settings() const override;

private:
    std::optional<std::filesystem::path> install_root() const;

    platform::TaskScheduler* scheduler_;
    TaskPlatformOptions options_;
};

}  // namespace tessaline
