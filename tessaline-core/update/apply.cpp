/*
 * Carries out a core update from a plan file. The plan's JSON is read into wire structs, which
 * plan_of turns into the Plan used by the rest. apply_plan then stops the programs, switches the
 * files, starts the programs and polls the health answer until it has been stable for long enough.
 * A failed stop leaves the files alone and starts the old core again; a failure after that goes
 * through roll_back. The blocking handler calls go through spawn_blocking, and the health request
 * and clock are passed in by the caller.
 */
#include "update/apply.hpp"

#include "history/run_file.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "time_text.hpp"
#include "update/file_placement.hpp"
#include "update/settings.hpp"

#include <fmt/format.h>
#include <tessaline/json/record.hpp>

#include <algorithm>
#include <chrono>

namespace tessaline::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Logger& apply_log() {
    static const Logger logger = log_target("tessaline_core::update::apply");
    return logger;
}

// The plan as its file spells it; paths and durations are converted after.
struct LinkWire {
    std::string link, from, to;
};
struct BundleWire {
    std::string installed, staged, previous;
};
struct SwitchWire {
    // Links and bundle are independent of each other: plan_of copies whichever the plan holds.
    std::vector<LinkWire> links;
    std::optional<BundleWire> bundle;
};
struct SystemdWire {
    std::string unit;
};
struct LaunchdWire {
    std::string label;
};
struct MacAppWire {
    std::string bundle;
    std::vector<std::string> args;
};
struct WindowsTaskWire {
    std::string name;
};
using StrategyWire = std::variant<SystemdWire, LaunchdWire, MacAppWire, WindowsTaskWire>;
struct TimingsWire {
    // Milliseconds, unsigned as in the file; wait_of caps each one on the way into the plan.
    std::uint64_t stop_within = 0, healthy_within = 0, stable_for = 0, poll_every = 0;
};
struct PlanWire {
    std::string from_version, to_version, expected_core_version;
    // The file's key is "switch", which C++ reserves, so the member needs another name.
    SwitchWire change;
    StrategyWire strategy;
    std::uint32_t pid = 0;
    std::uint16_t health_port = 0;
    std::string settings_file;
    std::optional<std::string> log_file;
    // Without it, plan_of leaves the waits a new Plan starts with.
    std::optional<TimingsWire> timings;
};

// Each json_record overload ties the file's keys to the members they fill. A member added to a
// wire struct needs a line here and a step in plan_of or strategy_of, or its value never reaches
// the plan.
inline auto json_record(json::tag<LinkWire>) {
    return json::Record<LinkWire>("LinkSwitch")
        .field("link", &LinkWire::link)
        .field("from", &LinkWire::from)
        .field("to", &LinkWire::to);
}
inline auto json_record(json::tag<BundleWire>) {
    return json::Record<BundleWire>("BundleSwap")
        .field("installed", &BundleWire::installed)
        .field("staged", &BundleWire::staged)
        .field("previous", &BundleWire::previous);
}
inline auto json_record(json::tag<SwitchWire>) {
    return json::Record<SwitchWire>("Switch")
        .field("links", &SwitchWire::links, json::defaulted)
        .field("bundle", &SwitchWire::bundle);
}
inline auto json_record(json::tag<SystemdWire>) {
    return json::Record<SystemdWire>("variant Strategy::Systemd").field("unit", &SystemdWire::unit);
}
inline auto json_record(json::tag<LaunchdWire>) {
    return json::Record<LaunchdWire>("variant Strategy::Launchd").field("label", &LaunchdWire::label);
}
inline auto json_record(json::tag<MacAppWire>) {
    return json::Record<MacAppWire>("variant Strategy::MacApp")
        .field("bundle", &MacAppWire::bundle)
        .field("args", &MacAppWire::args, json::defaulted);
}
inline auto json_record(json::tag<WindowsTaskWire>) {
    return json::Record<WindowsTaskWire>("variant Strategy::WindowsTask").field("name", &WindowsTaskWire::name);
}
// The "kind" key selects the struct: "launchd" gives a LaunchdWire, whose "label" is then read. A
// new kind needs an entry here, in StrategyWire and in strategy_of.
inline auto json_variant(json::tag<StrategyWire>) {
    return json::Tagged<StrategyWire>("Strategy", "kind")
        .alternative<SystemdWire>("systemd")
        .alternative<LaunchdWire>("launchd")
        .alternative<MacAppWire>("mac-app")
        .alternative<WindowsTaskWire>("windows-task");
}
inline auto json_record(json::tag<TimingsWire>) {
    return json::Record<TimingsWire>("ApplyTimings")
        .field("stop_within", &TimingsWire::stop_within)
        .field("healthy_within", &TimingsWire::healthy_within)
        .field("stable_for", &TimingsWire::stable_for)
        .field("poll_every", &TimingsWire::poll_every);
}
inline auto json_record(json::tag<PlanWire>) {
    return json::Record<PlanWire>("Plan")
        .field("from_version", &PlanWire::from_version)
        .field("to_version", &PlanWire::to_version)
        .field("expected_core_version", &PlanWire::expected_core_version)
        .field("switch", &PlanWire::change)
        .field("strategy", &PlanWire::strategy)
        .field("pid", &PlanWire::pid)
        .field("health_port", &PlanWire::health_port)
        .field("settings_file", &PlanWire::settings_file)
        .field("log_file", &PlanWire::log_file)
        .field("timings", &PlanWire::timings);
}

// Long enough for any wait a plan means, short enough that a deadline made
// from it cannot overflow the clock.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

// Caps before the cast, since a count above the signed range would otherwise turn into a negative
// wait. 5000 stays 5000, while 18446744073709551615 becomes 3153600000000, a hundred years of 365
// days.
std::chrono::milliseconds wait_of(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongestWaitMs)));
}

// Picks the plan's strategy type at compile time for each wire type. The last branch takes
// whatever the others did not name, so a new alternative needs its own branch before it.
Strategy strategy_of(StrategyWire wire) {
    return std::visit(
        []<typename Kind>(Kind&& kind) -> Strategy {
            using K = std::decay_t<Kind>;
            if constexpr (std::is_same_v<K, SystemdWire>) return SystemdStrategy{std::move(kind.unit)};
            else if constexpr (std::is_same_v<K, LaunchdWire>) return LaunchdStrategy{std::move(kind.label)};
            else if constexpr (std::is_same_v<K, MacAppWire>)
                return MacAppStrategy{fs::path(std::move(kind.bundle)), std::move(kind.args)};
            else return WindowsTaskStrategy{std::move(kind.name)};
        },
        std::move(wire));
}

// Only converts: text becomes paths and counts become capped durations. It has no way to report an
// error, so a plan that parses is taken as it stands, whether or not its paths exist.
Plan plan_of(PlanWire wire) {
    Plan plan;
    plan.from_version = std::move(wire.from_version);
    plan.to_version = std::move(wire.to_version);
    plan.expected_core_version = std::move(wire.expected_core_version);
    for (auto& link : wire.change.links) plan.switch_.links.push_back({link.link, link.from, link.to});
    if (auto& bundle = wire.change.bundle) plan.switch_.bundle = BundleSwap{bundle->installed, bundle->staged, bundle->previous};
    plan.strategy = strategy_of(std::move(wire.strategy));
    plan.pid = wire.pid;
    plan.health_port = wire.health_port;
    plan.settings_file = std::move(wire.settings_file);
    if (wire.log_file) plan.log_file = fs::path(std::move(*wire.log_file));
    if (auto& timings = wire.timings) {
        // Filled by position: the order must follow the members of the plan's timings, because a
        // swapped pair of durations would still compile.
        plan.timings = {wait_of(timings->stop_within), wait_of(timings->healthy_within), wait_of(timings->stable_for),
                        wait_of(timings->poll_every)};
    }
    return plan;
}

// Returns null for no answer, a value that is not an object, a missing member or one that is not
// text. Otherwise the pointer leads into the answer itself and is valid only as long as that
// answer lives unchanged.
const std::string* text_member(const std::optional<json::Value>& answer, std::string_view name) {
    if (!answer || !answer->is_object()) return nullptr;
    const auto& members = answer->as_object();
    auto found = members.find(name);
    if (found == members.end() || !found->second.is_string()) return nullptr;
    return &found->second.as_string();
}

// The answer names the expected version, byte for byte.
bool reports_version(const std::optional<json::Value>& answer, const std::string& expected) {
    const auto* version = text_member(answer, "version");
    return version != nullptr && *version == expected;
}

// Waits for the first healthy answer, then for stable_for more; the reason
// when the new core does not get there.
boost::asio::awaitable<std::optional<std::string>> wait_until_stable(const Plan& plan,
                                                                     const HealthRequest& request_health,
                                                                     const ApplyClock& clock) {
    const auto& timings = plan.timings;
    // Counts from here, after the start call has returned, so the time the start itself took is
    // not charged to the new core.
    const auto deadline = clock.now() + timings.healthy_within;
    std::string started_at;
    for (;;) {
        auto answer = co_await request_health(plan.health_port);
        const auto* started = text_member(answer, "startedAt");
        // Both parts are needed: the version rules out a different core that answers on the port,
        // and startedAt is what the second loop compares against. An answer with the right version
        // but no startedAt text therefore counts as not healthy.
        if (started != nullptr && reports_version(answer, plan.expected_core_version)) {
            // Copied, because the pointer leads into this round's answer, which is gone after the
            // round.
            started_at = *started;
            break;
        }
        // Tested only after an answer that was not healthy: a healthy one
        // that came back late still counts.
        if (clock.now() >= deadline) {
            // Whole seconds, rounded down: a limit of 1500 ms is reported as 1s.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.healthy_within).count();
            co_return fmt::format("{} did not answer within {}s", plan.to_version, seconds);
        }
        co_await clock.pause(timings.poll_every);
    }

    // The stable time starts at the first healthy answer, not at the start of the program.
    const auto stable_deadline = clock.now() + timings.stable_for;
    for (;;) {
        // Pausing first means at least one more answer is asked for, even when stable_for is zero.
        co_await clock.pause(timings.poll_every);
        auto answer = co_await request_health(plan.health_port);
        const auto* started = text_member(answer, "startedAt");
        // A core that crashed and came back between two polls shows the right version again, and
        // only its changed startedAt gives it away. This fails at once, without waiting for the
        // deadline.
        if (started != nullptr && *started != started_at) co_return fmt::format("{} restarted on its own", plan.to_version);
        const bool healthy = reports_version(answer, plan.expected_core_version);
        // Before the deadline a missing or wrong answer is passed over; the first one at or after
        // it decides. With stable_for 60 s and a poll each second, silence at 20 s does no harm,
        // but silence at the final poll fails the update.
        if (clock.now() < stable_deadline) continue;
        if (healthy) co_return std::nullopt;
        co_return fmt::format("{} stopped answering", plan.to_version);
    }
}

// The lambda holds handler and plan by reference, so both must live until the blocking call has
// ended.
boost::asio::awaitable<std::expected<void, std::string>> stop_programs(const RestartHandler& handler, const Plan& plan) {
    co_return co_await spawn_blocking([&] { return handler.stop(plan); });
}

boost::asio::awaitable<std::expected<void, std::string>> start_programs(const RestartHandler& handler, const Plan& plan) {
    co_return co_await spawn_blocking([&] { return handler.start(plan); });
}

}  // namespace

// Readings and pauses must follow the same time, or the deadlines in wait_until_stable would not
// match the waits between polls.
ApplyClock ApplyClock::steady() {
    return {[] { return Clock::now(); },
            [](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> { co_await sleep_for(pause); }};
}

Result<Plan> parse_plan(std::string_view text) {
    auto wire = json::read<PlanWire>(text);
    if (!wire) return fail(wire.error().text());
    return plan_of(std::move(*wire));
}

Result<Plan> read_plan(const fs::path& path) {
    auto text = history::read_whole_file(path);
    // The error is passed on whole, so its causes are kept; parse_plan makes a new one from the
    // reader's text.
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_plan(*text);
}

void record_apply_failure(const Plan& plan, const std::string& reason) {
    // The system clock, because the stamp is a date to be stored; the steady clock of the health
    // wait has no relation to the calendar.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto recorded = record_update_failure(plan.settings_file, plan.to_version, reason, format_timestamp_ms(now.count()));
    if (!recorded) {
        apply_log()->error("could not record the failure in {}: {}", plan.settings_file.string(),
                           recorded.error().chain());
    }
}

// The stop comes before the switch back, so the new core is not running while its files are
// replaced. The failure is recorded before the start, so the entry is in the settings file by the
// time the old core can read it.
boost::asio::awaitable<ApplyResult> roll_back(const Plan& plan, const RestartHandler& handler, std::string reason,
                                              bool new_core_started) {
    apply_log()->error("{}: going back to {}", reason, plan.from_version);
    // apply_plan passes false when the switch or the start call itself failed, and true once the
    // start has succeeded.
    if (new_core_started) {
        if (auto stopped = co_await stop_programs(handler, plan); !stopped)
            apply_log()->warn("could not stop {}: {}", plan.to_version, stopped.error());
    }
    if (auto back = switch_back(plan.switch_); !back)
        apply_log()->error("could not switch back to {}: {}", plan.from_version, back.error().chain());
    record_apply_failure(plan, reason);
    if (auto started = co_await start_programs(handler, plan); !started)
        apply_log()->error("could not start {} again: {}", plan.from_version, started.error());
    // The result is Reverted even when one of the steps above failed; only the log tells the
    // difference.
    co_return ApplyResult::reverted(std::move(reason));
}

boost::asio::awaitable<ApplyResult> apply_plan(const Plan& plan, const RestartHandler& handler,
                                               HealthRequest request_health, ApplyClock clock) {
    apply_log()->info("replacing {} by {}", plan.from_version, plan.to_version);

    // The files are still untouched here, so this path does without roll_back and its switch back.
    if (auto stopped = co_await stop_programs(handler, plan); !stopped) {
        auto reason = fmt::format("could not stop the running core: {}", stopped.error());
        apply_log()->error("{}", reason);
        record_apply_failure(plan, reason);
        // Called although the stop failed, because the stop may have ended some of the programs
        // before it gave up.
        if (auto started = co_await start_programs(handler, plan); !started)
            apply_log()->warn("could not make sure the old core runs: {}", started.error());
        co_return ApplyResult::not_switched(std::move(reason));
    }

    // A failed switch also goes through roll_back, since part of the files may already have been
    // changed.
    if (auto switched = switch_forward(plan.switch_); !switched) {
        co_return co_await roll_back(
            plan, handler, fmt::format("could not switch to {}: {}", plan.to_version, switched.error().chain()), false);
    }
    if (auto started = co_await start_programs(handler, plan); !started) {
        co_return co_await roll_back(plan, handler,
                                     fmt::format("could not start {}: {}", plan.to_version, started.error()), false);
    }
    // The sense is reversed from the steps above: a value is the reason for failure, and an empty
    // result means stable.
    if (auto failed = co_await wait_until_stable(plan, request_health, clock)) {
        co_return co_await roll_back(plan, handler, std::move(*failed), true);
    }
    apply_log()->info("{} is up and stable", plan.to_version);
    co_return ApplyResult::kept();
}

}  // namespace tessaline::update
