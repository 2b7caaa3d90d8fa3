/*
 * Tests set the public answer fields, hand the object to an updater, and afterwards read back the
 * paths it was called with through helpers() and tasks(). The mutex guards the two call lists but
 * not the answers, so these should be set before another thread can use the platform. Left alone,
 * the platform refuses a restart, an unpack and a task install.
 */
#pragma once
// An update platform whose answers the test scripts and which records what
// the updater asked of it.

#include "update/update_platform.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::update::test_support {

struct RecordingPlatform final : UpdatePlatform {
    std::vector<Failure> installer_failures;
    std::expected<Strategy, std::string> strategy = std::unexpected(std::string("no"));
    bool through_task = false;
    std::expected<TaskAnswer, std::string> task_answer = std::unexpected(std::string("no"));
    // Default construction of this type means success, unlike the refusals above, so starting a
    // helper works unless a test says otherwise.
    std::expected<void, std::string> helper_answer;

    std::expected<Strategy, std::string> restart_strategy() const override { return strategy; }
    std::expected<std::filesystem::path, std::string> unpack_app_bundle(const std::filesystem::path&,
                                                                        const std::filesystem::path&) const override {
        return std::unexpected(std::string("no"));
    }
    bool installs_through_task() const override { return through_task; }
    std::expected<TaskAnswer, std::string> install_via_update_task(const std::filesystem::path& staging) const override {
        std::lock_guard lock(mutex);
        // The call is recorded whatever the answer, so a refused install also shows up in tasks().
        task_calls.push_back(staging);
        return task_answer;
    }
    std::expected<void, std::string> start_apply_helper(const std::filesystem::path& helper,
                                                        const std::filesystem::path& plan) const override {
        std::lock_guard lock(mutex);
        helper_calls.emplace_back(helper, plan);
        return helper_answer;
    }
    std::vector<Failure> install_update_settings() const override { return installer_failures; }

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> helpers() const {
        std::lock_guard lock(mutex);
        // The copy is made while the lock is held, so the caller can inspect it while further
        // calls arrive.
        return helper_calls;
    }
    std::vector<std::filesystem::path> tasks() const {
        std::lock_guard lock(mutex);
        return task_calls;
    }

    // The interface's methods are const, so what they record into must be mutable.
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::filesystem::path, std::filesystem::path>> helper_calls;
    mutable std::vector<std::filesystem::path> task_calls;
};

}  // namespace tessaline::update::test_support
