#pragma once
// What the updater asks of the operating system: how the server is stopped
// and restarted around an install, and whether the platform installs through
// a task of its own. This build has no app bundle and no install task.

#include "update/settings.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaline::update {

// How the server is stopped and started again around a swap. A plan may name
// any of these; the platform's restart handler says which it can carry out.
// systemd: the service manager unit that runs the server.
struct SystemdStrategy {
    std::string unit;
    friend bool operator==(const SystemdStrategy&, const SystemdStrategy&) = default;
};
struct LaunchdStrategy {
    std::string label;
    friend bool operator==(const LaunchdStrategy&, const LaunchdStrategy&) = default;
};
struct MacAppStrategy {
    std::filesystem::path bundle;
    std::vector<std::string> args;
    friend bool operator==(const MacAppStrategy&, const MacAppStrategy&) = default;
};
struct WindowsTaskStrategy {
    std::string name;
    friend bool operator==(const WindowsTaskStrategy&, const WindowsTaskStrategy&) = default;
};
using Strategy = std::variant<SystemdStrategy, LaunchdStrategy, MacAppStrategy, WindowsTaskStrategy>;

// The "kind" word of a strategy: "systemd", "launchd", "mac-app", "windows-task".
std::string_view strategy_kind(const Strategy& strategy);

// The answer of a platform's own install task.
struct TaskTookOver {};
struct TaskRefused {
    std::string reason;
};
using TaskAnswer = std::variant<TaskTookOver, TaskRefused>;

class UpdatePlatform {
public:
    virtual ~UpdatePlatform() = default;
    // An error text that begins "needs-admin" means that installing needs
    // administrator rights.
    virtual std::expected<Strategy, std::string> restart_strategy() const = 0;
    virtual std::expected<std::filesystem::path, std::string> unpack_app_bundle(const std::filesystem::path& staged_app,
                                                                                const std::filesystem::path& staging) const = 0;
    virtual bool installs_through_task() const = 0;
    virtual std::expected<TaskAnswer, std::string> install_via_update_task(const std::filesystem::path& staging) const = 0;
    // Starts `helper update-apply --plan plan` so that it outlives this
    // server; blocking. The error is the platform's text.
    virtual std::expected<void, std::string> start_apply_helper(const std::filesystem::path& helper,
                                                                const std::filesystem::path& plan) const = 0;
    // The failures that the platform's own installer recorded.
    virtual std::vector<Failure> install_update_settings() const = 0;
};

}  // namespace tessaline::update
