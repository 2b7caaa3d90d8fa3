/*
 * Runs an update plan as one blocking command: the plan is checked and read, then
 * update::apply_plan runs on a server runtime with the systemd handler and the health request
 * passed in. Both handler methods take the unit through systemd_unit first, so a refused name does
 * not reach the service manager. Their failures go back to apply_plan as text, while the command
 * itself answers with an Error.
 */
#include "service/update_apply.hpp"

#include "http/local_client.hpp"
#include "service/system_integration.hpp"
#include "logging/logging.hpp"
#include "server/server_runtime.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kStartWithin{30};

// The unit of a plan whose strategy this handler can carry out.
std::expected<std::string, std::string> systemd_unit(const update::Plan& plan) {
    const auto* systemd = std::get_if<update::SystemdStrategy>(&plan.strategy);
    if (systemd == nullptr)
        return std::unexpected(fmt::format("the {} strategy is not supported yet", update::strategy_kind(plan.strategy)));
    // The unit comes from a file: a name systemctl could read as an option or
    // as something other than one service is refused.
    if (!is_service_unit_name(systemd->unit)) return std::unexpected(fmt::format("{} is not a service unit", systemd->unit));
    return systemd->unit;
}

// RestartHandler reports failures as plain text, so the whole error chain is flattened into it
// here.
std::expected<void, std::string> as_text(Result<> result) {
    if (!result) return std::unexpected(result.error().chain());
    return {};
}

Result<> owned_by_root_alone(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(std::generic_category().message(errno));
    // Root must be the owner and both the group and other write bits must be clear: mode 0644
    // passes, 0664 does not.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(fmt::format("{} may be changed by other users", path.string()));
    return {};
}

}  // namespace

bool is_service_unit_name(std::string_view unit) {
    constexpr std::string_view kSuffix = ".service";
    // The size test refuses a bare ".service", which has the suffix but no name before it.
    if (unit.size() <= kSuffix.size() || !unit.ends_with(kSuffix) || unit.front() == '-') return false;
    return std::all_of(unit.begin(), unit.end(), [](char c) {
        // "@" admits template instances and the backslash systemd's escapes. A slash, a space or a
        // wildcard is not in the set, so "*.service" cannot stand for several units.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(":-_.\\@").find(c) != std::string_view::npos;
    });
}

std::expected<void, std::string> SystemdRestartHandler::stop(const update::Plan& plan) const {
    auto unit = systemd_unit(plan);
    if (!unit) return std::unexpected(std::move(unit.error()));
    return as_text(stop_service(*manager_, *unit, plan.timings.stop_within, clock_));
}

std::expected<void, std::string> SystemdRestartHandler::start(const update::Plan& plan) const {
    auto unit = systemd_unit(plan);
    if (!unit) return std::unexpected(std::move(unit.error()));
    return as_text(start_service(*manager_, *unit, kStartWithin, clock_));
}

boost::asio::awaitable<std::optional<json::Value>> request_health(std::uint16_t port) {
    auto answer = co_await local_request_with_timeout(port, "GET", "/api/health");
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    co_return std::move(answer->body);
}

Result<> check_plan_ownership(const fs::path& plan) {
    std::error_code ec;
    // Links are resolved first, so the folder checked below is the one that really holds the file.
    // That folder counts too, because whoever may write to it can replace the file.
    auto file = fs::canonical(plan, ec);
    if (ec) return fail(ec.message());
    if (auto checked = owned_by_root_alone(file); !checked) return checked;
    return owned_by_root_alone(file.parent_path());
}

Result<> run_update_apply(const fs::path& plan_file, platform::ServiceManager& manager) {
    // As root the plan says what is removed, re-pointed and written: one that
    // others could have changed is not followed.
    if (::geteuid() == 0) {
        if (auto owned = check_plan_ownership(plan_file); !owned) return owned;
    }
    auto plan = update::read_plan(plan_file);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The log path comes from the plan, so logging can start only after the plan is read, and for
    // root only after its ownership is checked.
    init_logging(0, plan->log_file);

    SystemdRestartHandler handler(manager);
    update::HealthRequest health = [](std::uint16_t port) { return request_health(port); };
    update::ApplyResult result;
    auto ran = block_on_server_runtime([&](boost::asio::io_context&) -> boost::asio::awaitable<Result<>> {
        result = co_await update::apply_plan(*plan, handler, health);
        co_return Result<>{};
    });
    // Two results are kept apart: ran tells whether the runtime did its work, result what became
    // of the update. Any kind other than Kept is an error, even when the runtime ended well.
    if (!ran) return ran;
    if (result.kind == update::ApplyResult::Kind::Kept) return {};
    return fail(result.reason);
}

Result<> run_update_apply(const fs::path& plan) { return run_update_apply(plan, platform::system_service_manager()); }

}  // namespace tessaline
