#pragma once
// The updater's view of Linux: the server is restarted by systemd when it is
// the main process of the tessaline.service system unit, and only then, so a
// server that another unit started (a CI runner, a shell) is never stopped by
// an install. Every question asked is recorded, for the tests.

#include "platform/system_unit.hpp"
#include "update/update_platform.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::update {

inline constexpr std::string_view kServiceUnit = "tessaline.service";

class LinuxUpdatePlatform final : public UpdatePlatform {
public:
    explicit LinuxUpdatePlatform(std::filesystem::path cgroup_file = "/proc/self/cgroup");
    // Tests: the process's standing as given.
    explicit LinuxUpdatePlatform(std::function<platform::ProcessStanding()> standing);

    std::expected<Strategy, std::string> restart_strategy() const override;
    std::expected<std::filesystem::path, std::string> unpack_app_bundle(const std::filesystem::path& staged_app,
                                                                        const std::filesystem::path& staging) const override;
    bool installs_through_task() const override;
    std::expected<TaskAnswer, std::string> install_via_update_task(const std::filesystem::path& staging) const override;
    std::expected<void, std::string> start_apply_helper(const std::filesystem::path& helper,
                                                        const std::filesystem::path& plan) const override;
    std::vector<Failure> install_update_settings() const override;

    // Tests: the program that starts the helper as a transient unit.
    void set_systemd_run(std::filesystem::path tool) { systemd_run_ = std::move(tool); }

    // The operations asked so far, by name, in order.
    std::vector<std::string> asked() const;

private:
    void note(std::string what) const;
    std::function<platform::ProcessStanding()> standing_;
    std::filesystem::path systemd_run_ = "/usr/bin/systemd-run";
    mutable std::atomic<std::uint64_t> helper_starts_{0};
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

}  // namespace tessaline::update
