#pragma once
// Stopping every server program of an install before its current link is
// re-pointed, and starting the server again afterwards, for a plan of the
// elevated update task. The server runs either as the service (stopped and
// started through the service manager) or inside the tray program (asked
// through the machine-wide quit event, started again by the "Start app"
// task); either may run the machine driver as a child. Programs still
// running at the deadline are killed.

#include "platform/service_manager.hpp"
#include "platform/system_tools.hpp"
#include "service/service_control.hpp"
#include "service/unit_file.hpp"
#include "update/apply.hpp"
#include "update/plan.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

enum class RestartTarget { App, Service, Unknown };

inline constexpr std::string_view kStartAppTaskPath = "\\Tessaline\\Start app";

// "windows-task" named exactly "\Tessaline\Start app" or "Tessaline".
RestartTarget windows_restart_target(const update::Strategy& strategy);

// The program names of an install: tessaline-app, tessaline-core, tessaline-driver.
const std::vector<std::string>& install_program_names();

// What the two operations act through; tests put stand-ins in.
struct RestartLayer {
    platform::ServiceManager* services = nullptr;
    platform::Firewall* firewall = nullptr;
    platform::TaskScheduler* scheduler = nullptr;
    std::function<Result<>()> set_quit_event;
    // The ids of the install's running programs of those names.
    std::function<Result<std::vector<std::uint32_t>>(const std::filesystem::path&, const std::vector<std::string>&)>
        install_processes;
    // Ends a process at once; false when it could not be.
    std::function<bool(std::uint32_t)> end_process;
    WaitClock clock = WaitClock::system();
    std::chrono::milliseconds check_every{250};
    std::chrono::milliseconds after_ending{10'000};

    // This system's service manager, firewall, task scheduler, quit event,
    // process table and SIGKILL.
    static RestartLayer system();
};

// Asks the install's programs to quit, waits up to the plan's stop_within
// for them to go, then kills the rest and waits 10 s more. Error texts: "the
// plan switches no install", "unknown Windows strategy {}", the service
// manager's, "cannot list the running programs: {}", "the server's programs
// would not exit".
std::expected<void, std::string> stop_server_programs(const update::Plan& plan, const RestartLayer& layer);

// Renews the firewall rules for the program that current now names and
// starts the service or runs the "Start app" task; that start's error text.
std::expected<void, std::string> start_server_again(const update::Plan& plan, const RestartLayer& layer);

// The restart handler of the update task's plans: the two operations above
// for a "windows-task" strategy; any other kind fails with "the {} strategy
// is not supported yet".
class TaskRestartHandler final : public update::RestartHandler {
public:
    explicit TaskRestartHandler(RestartLayer layer) : layer_(std::move(layer)) {}
    std::expected<void, std::string> stop(const update::Plan& plan) const override;
    std::expected<void, std::string> start(const update::Plan& plan) const override;

private:
    RestartLayer layer_;
};

}  // namespace tessaline
