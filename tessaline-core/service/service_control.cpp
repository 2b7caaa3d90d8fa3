/*
 * Reads and changes a systemd unit through systemctl and translates its answers into ServiceState.
 * open_installed_service makes the checks and hands out an InstalledService; starting and stopping
 * then query the state, queue a request with --no-block if one is needed, and poll until the
 * target state or a deadline. Reads capture the output of "systemctl show", while changes let
 * systemctl write to the caller's own streams. No state is cached, so each query asks systemd
 * again.
 */
#include "service/service_control.hpp"

#include "service/unit_file.hpp"

#include <fmt/format.h>
#include <thread>

namespace tessaline {
namespace {

constexpr std::string_view kOpenServiceError = "open the Tessaline service (is it installed? from an administrator prompt?)";

Error systemd_call_error(std::string cause) { return Error("IO error in systemd call", {std::move(cause)}); }

// The members of "systemctl show" output, one "Name=value" a line.
std::string show_member(std::string_view output, std::string_view name) {
    // For "LoadState=loaded\nActiveState=active" and the name "ActiveState", the first line ends
    // at 16 and does not match, the second starts at 17, and the text after its '=' gives
    // "active".
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        // The last line may come without a newline.
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        // The size test keeps the index in range, and the '=' test demands the whole name:
        // "Active" does not match "ActiveState=active", where the next character is 'S'.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
            return std::string(line.substr(name.size() + 1));
        at = end + 1;
    }
    // A property that is absent reads as empty text. The load checks take that as not found, and
    // parse_active_state rejects it.
    return {};
}

// systemctl show exits with 0 even for a unit it does not know, so a missing unit arrives as the
// value "not-found" and not as an error.
Result<std::string> show(platform::ServiceManager& manager, std::string_view property, std::string_view unit) {
    auto exit = manager.systemctl({"show", fmt::format("--property={}", property), "--", std::string(unit)},
                                  platform::ChildStreams::CaptureStandardOutput);
    if (!exit) return std::unexpected(systemd_call_error(exit.error().message()));
    if (exit->code != 0) return std::unexpected(systemd_call_error(fmt::format("systemctl show: exit code: {}", exit->code)));
    return show_member(exit->captured, property);
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
    switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    }
    // Reached only by a value outside the four enumerators.
    return "Stopped";
}

// A failed unit counts as Stopped, so start_service can start it again.
Result<ServiceState> parse_active_state(std::string_view text) {
    if (text == "inactive" || text == "failed") return ServiceState::Stopped;
    if (text == "activating") return ServiceState::StartPending;
    if (text == "deactivating") return ServiceState::StopPending;
    if (text == "active" || text == "reloading") return ServiceState::Running;
    return fail(fmt::format("invalid {} value", "service status"));
}

// The steady clock is not moved by changes to the system time, so they neither shorten nor stretch
// a wait.
WaitClock WaitClock::system() {
    return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Result<ServiceState> InstalledService::query() const {
    auto state = show(*manager_, "ActiveState", unit_);
    if (!state) return std::unexpected(std::move(state.error()));
    return parse_active_state(*state);
}

Result<> InstalledService::call(std::vector<std::string> args) const {
    // Kept for the error text. An empty list gives an empty verb instead of a read from an empty
    // vector.
    const std::string verb = args.empty() ? std::string() : args.front();
    // {"stop", "--no-block"} becomes "stop --no-block -- tessaline.service"; after "--" the unit
    // name cannot be taken for an option.
    args.push_back("--");
    args.push_back(unit_);
    auto exit = manager_->systemctl(args, platform::ChildStreams::Inherited);
    if (!exit) return std::unexpected(systemd_call_error(exit.error().message()));
    if (exit->code != 0)
        return std::unexpected(systemd_call_error(fmt::format("systemctl {}: exit code: {}", verb, exit->code)));
    return {};
}

std::filesystem::path installed_unit_path(const platform::ServiceManager& manager) {
    return manager.unit_dir() / kServiceUnit;
}

Result<std::string> service_load_state(platform::ServiceManager& manager, std::string_view unit) {
    return show(manager, "LoadState", unit);
}

// The returned object keeps a pointer to manager, which must outlive it.
Result<InstalledService> open_installed_service(platform::ServiceManager& manager, ServiceAccess access,
                                                std::string_view unit) {
    // Without systemd the cause is named first: no prompt would help.
    if (auto running = manager.available(); !running) return std::unexpected(std::move(running.error()));
    auto load = service_load_state(manager, unit);
    if (!load) return std::unexpected(std::move(load.error()).context(std::string(kOpenServiceError)));
    if (*load == "not-found" || load->empty())
        return std::unexpected(Error(std::string(kOpenServiceError), {fmt::format("unit {} not found", unit)}));
    // Checked last, so a missing unit is reported as missing even to a user without root. Query
    // access skips the check.
    if (access == ServiceAccess::Change && !manager.privileged())
        return std::unexpected(Error(std::string(kOpenServiceError), {"Permission denied"}));
    return InstalledService(manager, std::string(unit));
}

Result<> wait_for_service_state(const InstalledService& service, ServiceState target, const WaitClock& clock,
                                std::chrono::milliseconds within) {
    // Set before the first query, so the time systemctl itself takes counts towards the limit.
    const auto deadline = clock.now() + within;
    auto state = service.query();
    for (;;) {
        if (!state) return std::unexpected(std::move(state.error()));
        // Tested before the deadline, so a target reached during the last sleep still counts, and
        // a wait of zero still gets one query. Any other state just means another poll: 30 s at
        // 250 ms allows at most about 120 sleeps.
        if (*state == target) return {};
        if (clock.now() >= deadline) return fail(fmt::format("the service did not reach {}", service_state_name(target)));
        clock.sleep(kServiceStatePoll);
        state = service.query();
    }
}

Result<> start_service(platform::ServiceManager& manager, const WaitClock& clock) {
    return start_service(manager, kServiceUnit, kServiceStateWait, clock);
}

Result<> start_service(platform::ServiceManager& manager, std::string_view unit, std::chrono::milliseconds within,
                       const WaitClock& clock) {
    auto service = open_installed_service(manager, ServiceAccess::Change, unit);
    if (!service) return std::unexpected(std::move(service.error()));
    auto state = service->query();
    if (!state) return std::unexpected(std::move(state.error()));
    // A service that is already running or starting gets no second request; the wait below covers
    // both.
    if (*state == ServiceState::Stopped) {
        // Without --no-block, systemctl would itself hold until the unit is up, and `within` would
        // no longer limit the wait.
        if (auto started = service->call({"start", "--no-block"}); !started) return started;
    }
    return wait_for_service_state(*service, ServiceState::Running, clock, within);
}

Result<> stop_service(platform::ServiceManager& manager, const WaitClock& clock) {
    return stop_service(manager, kServiceUnit, kServiceStateWait, clock);
}

Result<> stop_service(platform::ServiceManager& manager, std::string_view unit, std::chrono::milliseconds within,
                      const WaitClock& clock) {
    auto service = open_installed_service(manager, ServiceAccess::Change, unit);
    if (!service) return std::unexpected(std::move(service.error()));
    auto state = service->query();
    if (!state) return std::unexpected(std::move(state.error()));
    // This includes a service that is still starting. One already stopped gets no request, and the
    // wait ends at its first query.
    if (*state != ServiceState::Stopped) {
        if (auto stopped = service->call({"stop", "--no-block"}); !stopped) return stopped;
    }
    return wait_for_service_state(*service, ServiceState::Stopped, clock, within);
}

// Needs no root, because it opens with Query access. Starting and stopping count as running. False
// can also mean that the state could not be read, so it does not prove that the server is down.
bool service_is_running(platform::ServiceManager& manager) {
    auto service = open_installed_service(manager, ServiceAccess::Query);
    if (!service) return false;
    auto state = service->query();
    return state && *state != ServiceState::Stopped;
}

}  // namespace tessaline
