#pragma once
// The installed service as the service manager sees it: open it, read its
// state, start and stop it and wait for the state that follows. Shared by
// the service command and by the update step that stops and restarts the
// server around a file swap.

#include "error.hpp"
#include "platform/service_manager.hpp"
#include "service/unit_file.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

enum class ServiceState { Stopped, StartPending, StopPending, Running };

// "Stopped", "StartPending", "StopPending", "Running"
std::string_view service_state_name(ServiceState state);

// systemd's ActiveState: "inactive" and "failed" Stopped, "activating"
// StartPending, "deactivating" StopPending, "active" and "reloading" Running;
// any other text "invalid service status value".
[[nodiscard]] Result<ServiceState> parse_active_state(std::string_view active_state);

// The time source of the waits, so that tests need not wait 30 seconds.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static WaitClock system();
};

inline constexpr std::chrono::seconds kServiceStateWait{30};
inline constexpr std::chrono::milliseconds kServiceStatePoll{250};

enum class ServiceAccess {
    Query,   // reading the state is open to everyone
    Change,  // starting, stopping and removing need root
};

// "systemctl {verb} --no-block -- tessaline.service" and the like, with the
// state read through "systemctl show".
class InstalledService {
public:
    explicit InstalledService(platform::ServiceManager& manager, std::string unit = std::string(kServiceUnit))
        : manager_(&manager), unit_(std::move(unit)) {}

    [[nodiscard]] Result<ServiceState> query() const;
    // verb and options before "--" and the unit; a failure or an exit code
    // other than 0 is "IO error in systemd call".
    [[nodiscard]] Result<> call(std::vector<std::string> verb_and_options) const;
    platform::ServiceManager& manager() const { return *manager_; }
    const std::string& unit() const { return unit_; }

private:
    platform::ServiceManager* manager_;
    std::string unit_;
};

// Where the unit file of the service is: "tessaline.service" in the
// manager's unit folder (/etc/systemd/system).
std::filesystem::path installed_unit_path(const platform::ServiceManager& manager);

// The unit's LoadState ("loaded", "not-found", ...), read as it is.
[[nodiscard]] Result<std::string> service_load_state(platform::ServiceManager& manager,
                                                    std::string_view unit = kServiceUnit);

// Opens the service: systemd must run (else "systemd does not run on this
// computer", on its own), the unit be loaded, and for a change this process
// must be root ("open the Tessaline service (is it installed? from an
// administrator prompt?)").
[[nodiscard]] Result<InstalledService> open_installed_service(platform::ServiceManager& manager,
                                                              ServiceAccess access,
                                                              std::string_view unit = kServiceUnit);

// Queries until the target state, every 250 ms for `within` (30 s): "the
// service did not reach {}".
[[nodiscard]] Result<> wait_for_service_state(const InstalledService& service, ServiceState target,
                                              const WaitClock& clock = WaitClock::system(),
                                              std::chrono::milliseconds within = kServiceStateWait);

// Starts a stopped service and waits until it runs.
[[nodiscard]] Result<> start_service(platform::ServiceManager& manager, const WaitClock& clock = WaitClock::system());
// Stops a service that is not stopped and waits until it has stopped.
[[nodiscard]] Result<> stop_service(platform::ServiceManager& manager, const WaitClock& clock = WaitClock::system());
// The same for any unit, waiting up to `within` for the state.
[[nodiscard]] Result<> start_service(platform::ServiceManager& manager, std::string_view unit,
                                     std::chrono::milliseconds within, const WaitClock& clock = WaitClock::system());
[[nodiscard]] Result<> stop_service(platform::ServiceManager& manager, std::string_view unit,
                                    std::chrono::milliseconds within, const WaitClock& clock = WaitClock::system());
// Whether the service exists and is in any state but Stopped; every failure
// is false.
bool service_is_running(platform::ServiceManager& manager);

}  // namespace tessaline
