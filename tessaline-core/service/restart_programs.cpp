/*
 * Stops the programs of an install and starts its server again, whether that runs as the service
 * or in the app. Both operations first take the install folder and the target from the plan, and
 * refuse a plan that lacks either before they change anything. Stopping goes from a request
 * through a bounded wait to killing what is left and a second wait. Starting renews the firewall
 * rules, then starts the service or runs the task. Services, process list and clock are reached
 * through the layer.
 */
#include "service/restart_programs.hpp"

#include "logging/logging.hpp"
#include "platform/quit_event.hpp"
#include "service/firewall_rules.hpp"
#include "service/install_processes.hpp"
#include "service/update_task_exchange.hpp"
#include "service/update_tasks.hpp"
#include "update/install_layout.hpp"

#include <fmt/format.h>

#include <csignal>

#include <signal.h>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refusal(std::string text) { return std::unexpected(std::move(text)); }

// The install is the folder of the first switched link (<install>/current).
std::optional<fs::path> plan_install_root(const update::Plan& plan) {
    if (plan.switch_.links.empty()) return std::nullopt;
    // A link given as a bare name has no parent folder; the empty root is refused below, as there
    // would be no install to match programs against.
    fs::path root = plan.switch_.links.front().link.parent_path();
    if (root.empty()) return std::nullopt;
    return root;
}

struct Aim {
    fs::path root;
    RestartTarget target;
};

std::expected<Aim, std::string> aim(const update::Plan& plan) {
    auto root = plan_install_root(plan);
    if (!root) return refusal("the plan switches no install");
    auto target = windows_restart_target(plan.strategy);
    if (target == RestartTarget::Unknown)
        return refusal(fmt::format("unknown Windows strategy {}", update::strategy_kind(plan.strategy)));
    return Aim{std::move(*root), target};
}

// Checks every check_every until none of the install's programs runs or the
// deadline passes. true: none left.
std::expected<bool, std::string> none_left_by(const RestartLayer& layer, const fs::path& root,
                                              std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The deadline is tested before the listing, so a wait of zero returns false without
        // looking, and programs that go during the last sleep are not noticed here. With the
        // default 10 s and 250 ms there are at most 40 listings.
        if (layer.clock.now() >= deadline) return false;
        auto left = layer.install_processes(root, install_program_names());
        if (!left) return refusal(fmt::format("cannot list the running programs: {}", left.error().message()));
        if (left->empty()) return true;
        layer.clock.sleep(layer.check_every);
    }
}

}  // namespace

RestartTarget windows_restart_target(const update::Strategy& strategy) {
    // Null for any other kind of strategy, so a foreign kind and a foreign task name both end as
    // Unknown.
    const auto* task = std::get_if<update::WindowsTaskStrategy>(&strategy);
    if (task == nullptr) return RestartTarget::Unknown;
    if (task->name == kStartAppTaskPath) return RestartTarget::App;
    if (task->name == kServiceName) return RestartTarget::Service;
    return RestartTarget::Unknown;
}

const std::vector<std::string>& install_program_names() {
    static const std::vector<std::string> names{"tessaline-app", "tessaline-core", "tessaline-driver"};
    return names;
}

// The layer keeps plain pointers it does not own, so the objects behind them must outlive it. The
// clock and the two wait lengths stay at their declared defaults.
RestartLayer RestartLayer::system() {
    RestartLayer layer;
    layer.services = &platform::system_service_manager();
    layer.firewall = &platform::system_firewall();
    layer.scheduler = &platform::system_task_scheduler();
    layer.set_quit_event = [] { return platform::open_and_set_quit_event(); };
    layer.install_processes = [](const fs::path& root, const std::vector<std::string>& names) {
        return list_install_processes(root, names);
    };
    // SIGKILL cannot be caught or ignored. kill also fails when the process has already gone, so
    // false does not mean that it still runs.
    layer.end_process = [](std::uint32_t id) { return ::kill(static_cast<pid_t>(id), SIGKILL) == 0; };
    return layer;
}

std::expected<void, std::string> stop_server_programs(const update::Plan& plan, const RestartLayer& layer) {
    auto aimed = aim(plan);
    if (!aimed) return std::unexpected(aimed.error());

    // The two targets differ on failure. A service that cannot be stopped ends the operation with
    // nothing killed, while an app that misses the quit request is only logged, since the wait and
    // the kill below still deal with it.
    if (aimed->target == RestartTarget::Service) {
        if (auto stopped = stop_service(*layer.services, layer.clock); !stopped)
            return refusal(stopped.error().chain());
    } else if (auto set = layer.set_quit_event(); !set) {
        update_platform_log()->warn("the app did not take the quit request");
    }

    auto gone = none_left_by(layer, aimed->root, layer.clock.now() + plan.timings.stop_within);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) return {};

    // Listed afresh, as programs may have quit since the last check. If none is left now, nothing
    // is killed and the second wait succeeds at its first look.
    auto left = layer.install_processes(aimed->root, install_program_names());
    if (!left) return refusal(fmt::format("cannot list the running programs: {}", left.error().message()));
    for (auto id : *left) {
        update_platform_log()->warn("process {} did not quit: ending it", id);
        // The result is not needed, because the wait below decides by what is still running.
        layer.end_process(id);
    }

    // A killed process can stay in the process table for a moment, so its end is waited for too.
    gone = none_left_by(layer, aimed->root, layer.clock.now() + layer.after_ending);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return refusal("the server's programs would not exit");
    return {};
}

std::expected<void, std::string> start_server_again(const update::Plan& plan, const RestartLayer& layer) {
    auto aimed = aim(plan);
    if (!aimed) return std::unexpected(aimed.error());

    const fs::path current = aimed->root / "current";
    const std::string_view program = aimed->target == RestartTarget::Service ? "tessaline-core" : "tessaline-app";
    // The rules name the resolved file in the version folder, so they go stale whenever current
    // moves. The start does not depend on them: a link that cannot be read is logged and the
    // server is started all the same.
    if (auto folder = update::absolute_path(current))
        add_firewall_rules(*layer.firewall, *folder / program, plan.health_port);
    else
        update_platform_log()->warn("cannot read {}: {}", current.string(), folder.error().message());

    if (aimed->target == RestartTarget::Service) {
        if (auto started = start_service(*layer.services, layer.clock); !started) return refusal(started.error().chain());
        return {};
    }
    // Reports only whether the task could be run; nothing here waits for the app to come up.
    if (auto ran = run_update_task_now(*layer.scheduler, "Start app"); !ran) return refusal(ran.error().message());
    return {};
}

namespace {

// Gives the refusal text, or nothing when the strategy is supported. A windows-task strategy with
// an unknown name passes here and is refused later by aim.
std::optional<std::string> unsupported(const update::Plan& plan) {
    if (std::holds_alternative<update::WindowsTaskStrategy>(plan.strategy)) return std::nullopt;
    return fmt::format("the {} strategy is not supported yet", update::strategy_kind(plan.strategy));
}

}  // namespace

std::expected<void, std::string> TaskRestartHandler::stop(const update::Plan& plan) const {
    if (auto refused = unsupported(plan)) return std::unexpected(std::move(*refused));
    return stop_server_programs(plan, layer_);
}

std::expected<void, std::string> TaskRestartHandler::start(const update::Plan& plan) const {
    if (auto refused = unsupported(plan)) return std::unexpected(std::move(*refused));
    return start_server_again(plan, layer_);
}

}  // namespace tessaline
