#pragma once
// The command "update-apply --plan PLAN" on this system: the plan's checks,
// the restart handler over the service manager, and the health requests to
// the new core over the loopback port.

#include "error.hpp"
#include "platform/service_manager.hpp"
#include "service/service_control.hpp"
#include "update/apply.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaline {

// Stops and starts the plan's systemd unit: stop waits up to the plan's
// stop_within for Stopped, start up to 30 s for Running. Other kinds fail
// with "the {} strategy is not supported yet".
class SystemdRestartHandler final : public update::RestartHandler {
public:
    explicit SystemdRestartHandler(platform::ServiceManager& manager, WaitClock clock = WaitClock::system())
        : manager_(&manager), clock_(std::move(clock)) {}
    std::expected<void, std::string> stop(const update::Plan& plan) const override;
    std::expected<void, std::string> start(const update::Plan& plan) const override;

private:
    platform::ServiceManager* manager_;
    WaitClock clock_;
};

// Whether a text names a service unit that systemctl takes as one: it ends
// ".service", does not begin with "-" (no option) and holds only the
// characters of unit names.
bool is_service_unit_name(std::string_view unit);

// GET "/api/health" on 127.0.0.1:port: the JSON value of a 2xx answer, else
// nothing.
boost::asio::awaitable<std::optional<json::Value>> request_health(std::uint16_t port);

// When this process runs as root: the plan file and its folder must be owned
// by root and writable by no one else, "{} may be changed by other users".
[[nodiscard]] Result<> check_plan_ownership(const std::filesystem::path& plan);

// The whole command: the plan read before anything is logged, then the
// apply step on a runtime of its own; the reason of a roll-back is its error.
[[nodiscard]] Result<> run_update_apply(const std::filesystem::path& plan, platform::ServiceManager& manager);

}  // namespace tessaline
