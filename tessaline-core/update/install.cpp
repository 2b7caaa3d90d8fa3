/*
 * Installs a staged update and decides when that may happen. handle_install_request, on request,
 * and install_cycle, on schedule, both take the work permit, ask the driver's gate and then run
 * update_install. That picks one of three ways: the platform's update task, a driver switch with
 * rollback done in this process, or a handover to a helper process. Each way ends in an
 * InstallResult, which update_install turns into a phase, a failure record or a retry time. State
 * is shared through with_state, and the permit is held for the whole install so that no second one
 * starts beside it.
 */
#include "update/install.hpp"

#include "update/updater_log.hpp"
#include "driver/supervisor.hpp"
#include "logging/logging.hpp"
#include "time_text.hpp"
#include "update/download.hpp"
#include "update/plan.hpp"
#include "update/status.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/record.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <system_error>
#include <unistd.h>

namespace tessaline::update {

// The body of an install request. acknowledge may be left out, which reads as an empty list.
struct InstallRequest {
    std::vector<std::string> acknowledge;
};
inline auto json_record(json::tag<InstallRequest>) {
    return json::Record<InstallRequest>("InstallRequest").field("acknowledge", &InstallRequest::acknowledge, json::defaulted);
}

namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kGateDeadline = std::chrono::seconds(3);
constexpr std::uint16_t kDriverRunning = 1;
// update_gate accepts a degraded driver as able to answer, but restart_driver_and_wait does not
// count it as running.
constexpr std::uint16_t kDriverDegraded = 2;

// The new version is in place and its driver held; of the three ways only driver_way ends like
// this.
struct Installed {};
// Another process now carries on, so the outcome is not known here and the installing marker stays
// set.
struct HandedOver {};
// The machine was not free. The staged update is kept and no failure is recorded, so a later cycle
// can try again.
struct Postponed {
    InstallBlocker blocker;
};
struct Failed {
    std::string reason;
    // True counts the failure against the version: it is recorded and the staged files are
    // dropped. False keeps them and only puts off the next attempt.
    bool recorded = false;
};
// A placed copy failed its check. The staged entry is already gone from the state by then, so only
// the record and the phase are left to update_install.
struct Refused {
    std::string reason;
};
using InstallResult = std::variant<Installed, HandedOver, Postponed, Failed, Refused>;

// For cleanup after the outcome is settled; an error here must not replace that outcome.
void remove_all_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

fs::path work_folder(const Updater& updater) { return updater.config.data_dir / "update"; }

// Fractions are cut off, not rounded: 3999 ms gives "3".
std::string whole_seconds(std::chrono::milliseconds duration) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Whether link still resolves to folder (then removing folder would leave
// the link pointing at nothing).
bool resolves_to(const fs::path& link, const fs::path& folder) {
    std::error_code error;
    // canonical needs the whole path to exist, so a missing or dangling link answers false. The
    // folder is resolved only as far as it exists, since it may already be partly gone.
    auto target = fs::canonical(link, error);
    if (error) return false;
    auto prepared = fs::weakly_canonical(folder, error);
    return !error && target == prepared;
}

// The staged files were checked when they were downloaded, possibly days
// ago, and are placed by path: check every placed copy again before any link
// points at it.
std::optional<std::string> check_placed(const Updater& updater, const StagedUpdate& staged, const fs::path& folder) {
    for (const auto& component : staged.components) {
        auto placed = folder / component_file_name(component.kind);
        auto checked = verify_download(placed, component.release, updater.config.trusted_keys);
        if (!checked) return fmt::format("{}: {}", component_kind_text(component.kind), checked.error().text());
    }
    return std::nullopt;
}

// A placed copy that failed its check: nothing of this download is trusted
// any more, so the next check fetches it afresh.
Refused refuse_placed(Updater& updater, const StagedUpdate& staged, const fs::path& folder, std::string reason) {
    remove_all_quietly(folder);
    for (const auto& component : staged.components) {
        std::error_code ignored;
        fs::remove(component.path, ignored);
    }
    updater.with_state([&](UpdaterState& state) {
        // The version is compared so that an entry staged for another version is left alone.
        if (state.staged && state.staged->version == staged.version) state.staged.reset();
    });
    return Refused{std::move(reason)};
}

// Works on a copy: the staged kinds take their new version and the others keep the installed one.
// With core 1.0.0 and driver 1.0.0 installed and driver 1.1.0 staged, the result is core 1.0.0 and
// driver 1.1.0.
ComponentVersions with_staged(ComponentVersions components, const StagedUpdate& staged) {
    for (const auto& component : staged.components) components[component.kind] = component.version;
    return components;
}

std::vector<std::pair<ComponentKind, fs::path>> staged_files(const StagedUpdate& staged) {
    std::vector<std::pair<ComponentKind, fs::path>> files;
    for (const auto& component : staged.components) files.emplace_back(component.kind, component.path);
    return files;
}

// Returns a copy, so the caller can use it across suspensions without holding the state lock.
InstalledState installed_copy(Updater& updater) {
    return updater.with_state([](UpdaterState& state) { return state.installed; });
}

// The staged version's folder beside the installed one, every placed copy
// checked and the machine still free; else how the attempt ends.
boost::asio::awaitable<std::variant<fs::path, InstallResult>> prepare_version(std::shared_ptr<Updater> updater,
                                                                              const StagedUpdate& staged,
                                                                              const InstalledState& installed,
                                                                              const fs::path& root) {
    // The parameters taken by reference live in the caller's frame, so this coroutine has to be
    // awaited there and not spawned on its own.
    auto folder = place_component(root, installed.version, staged.version, staged_files(staged),
                                  with_staged(installed.components, staged));
    if (!folder) {
        co_return Failed{fmt::format("cannot prepare version {}: {}", staged.version, folder.error().chain()), false};
    }
    if (auto bad = check_placed(*updater, staged, *folder)) co_return refuse_placed(*updater, staged, *folder, *bad);
    // Placing and checking take time in which the machine may have become busy, so the gate is
    // asked once more before anything is switched.
    auto gate = current_install_blocker(updater);
    if (auto blocker = co_await std::move(gate)) {
        remove_all_quietly(*folder);
        co_return Postponed{*blocker};
    }
    co_return std::move(*folder);
}

boost::asio::awaitable<InstallResult> task_way(std::shared_ptr<Updater> updater, const StagedUpdate& staged) {
    if (auto blocker = co_await current_install_blocker(updater)) co_return Postponed{*blocker};
    auto staging = staging_folder(*updater) / staged.version;
    auto installed = installed_copy(*updater);
    // The marker is set before the task is asked, because after a yes another process may already
    // be at work.
    set_installing(*updater, InstallingMarker{installed.version, staged.version});
    auto platform = updater->platform_ops;
    // made before it is awaited: g++ 12 destroys argument temporaries that
    // span a suspension twice
    auto asked = spawn_blocking([platform, staging] { return platform->install_via_update_task(staging); });
    auto answer = co_await std::move(asked);
    if (answer && std::holds_alternative<TaskTookOver>(*answer)) co_return HandedOver{};
    // Both a failed request and a refusal end the attempt here, so the marker must not outlive it.
    set_installing(*updater, std::nullopt);
    // Failing to ask says nothing about the version and is not recorded against it; a refusal by
    // the task, below, is.
    if (!answer) co_return Failed{answer.error(), false};
    auto reason = std::get<TaskRefused>(*answer).reason;
    co_return Failed{reason.empty() ? std::string("the update task refused") : reason, true};
}

boost::asio::awaitable<InstallResult> driver_way(std::shared_ptr<Updater> updater, const StagedUpdate& staged) {
    if (!updater->config.platform) co_return Failed{"unsupported platform", false};
    auto driver = std::ranges::find(staged.components, ComponentKind::Driver, &StagedComponent::kind);
    if (driver == staged.components.end()) co_return Failed{"no driver staged", false};
    auto installed = installed_copy(*updater);
    auto root = updater->config.install_mode.root();
    if (!root) co_return Failed{std::string(updater->config.install_mode.reason()), false};

    auto preparing = prepare_version(updater, staged, installed, *root);
    auto prepared = co_await std::move(preparing);
    // prepare_version has already cleaned up after itself in the cases that need it, so its result
    // is passed on unchanged.
    if (auto* ended = std::get_if<InstallResult>(&prepared)) co_return std::move(*ended);
    auto folder = std::get<fs::path>(prepared);

    auto link = *root / "current";
    // Both targets are kept relative to the root for the messages, and joined with it when the
    // link is switched.
    auto earlier = fs::path("versions") / installed.version;
    auto target = fs::path("versions") / staged.version;
    if (auto switched = switch_link(link, *root / target); !switched) {
        // An error does not prove that the link is unchanged, so the folder is removed only if
        // current does not lead to it.
        if (!resolves_to(link, folder)) remove_all_quietly(folder);
        co_return Failed{fmt::format("cannot switch to {}: {}", target.native(), switched.error().chain()), false};
    }
    auto failure = co_await restart_driver_and_wait(updater);
    // Pruning waits until the new driver has held, because the earlier folder is needed for
    // switching back until then.
    if (!failure) {
        (void)prune_versions(*root / "versions", staged.version, installed.version);
        co_return Installed{};
    }

    updater_log()->error("new driver not healthy ({}): switching back", *failure);
    // A failed switch back is only logged, and the restart below is still tried, so that some
    // driver may run again.
    if (auto back = switch_link(link, *root / earlier); !back) {
        updater_log()->error("cannot switch back to {}: {}", earlier.native(), back.error().chain());
    }
    if (auto again = co_await restart_driver_and_wait(updater)) {
        updater_log()->error("the previous driver did not come back either: {}", *again);
    }
    // Removing the folder that current still names would leave the install
    // without any program to run.
    if (!resolves_to(link, folder)) remove_all_quietly(folder);
    updater->outcomes.send(UpdateOutcome{UpdateOutcome::Kind::RolledBack, installed.version, staged.version});
    // The driver was tried and did not hold, so the failure is recorded and this staged version is
    // dropped.
    co_return Failed{*failure, true};
}

Result<> owner_only_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    // The mode is replaced even when the folder already existed, so looser permissions from before
    // do not remain.
    if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return std::unexpected(Error(error.message()));
    return {};
}

boost::asio::awaitable<InstallResult> handover_way(std::shared_ptr<Updater> updater, const StagedUpdate& staged) {
    if (!updater->config.platform) co_return Failed{"unsupported platform", false};
    auto strategy = updater->platform_ops->restart_strategy();
    // The restart strategy is asked for before anything is placed, so its failure leaves nothing
    // to clean up.
    if (!strategy) co_return Failed{strategy.error(), false};
    auto installed = installed_copy(*updater);
    auto root = updater->config.install_mode.root();
    if (!root) co_return Failed{std::string(updater->config.install_mode.reason()), false};

    auto preparing = prepare_version(updater, staged, installed, *root);
    auto prepared = co_await std::move(preparing);
    if (auto* ended = std::get_if<InstallResult>(&prepared)) co_return std::move(*ended);
    auto folder = std::get<fs::path>(prepared);

    auto core = std::ranges::find(staged.components, ComponentKind::Core, &StagedComponent::kind);
    auto work = work_folder(*updater);
    Plan plan;
    plan.from_version = installed.version;
    plan.to_version = staged.version;
    // When no core is among the staged components the core does not change, so the version to
    // expect is that of the running server.
    plan.expected_core_version = core != staged.components.end() ? core->version : updater->config.server_version;
    // The plan keeps the earlier target next to the new one, so that whoever carries it out can
    // also undo it.
    plan.switch_.links.push_back(
        {*root / "current", fs::path("versions") / installed.version, fs::path("versions") / staged.version});
    plan.strategy = *strategy;
    plan.pid = static_cast<std::uint32_t>(::getpid());
    plan.health_port = updater->config.port;
    plan.settings_file = updater->settings_path;
    plan.log_file = work / "update-apply.log";

    // Set before the helper starts, since this process may be replaced at any time after that.
    set_installing(*updater, InstallingMarker{installed.version, staged.version});
    auto handed = [&]() -> Result<std::pair<fs::path, fs::path>> {
        // Other local users may write to the data folder; the helper runs
        // what lies here, so only this account may write to it.
        if (auto made = owner_only_folder(work); !made) return std::unexpected(made.error());
        // The folder is restricted before the plan and the program are written into it; in the
        // other order there would be a moment when other accounts could exchange them.
        auto plan_path = work / "plan.json";
        if (auto written = write_plan(plan, plan_path); !written) return std::unexpected(written.error());
        // The helper is a copy of this program in the work folder, so it does not run from the
        // version folders that the plan switches.
        auto helper = copy_program_into(updater->config.program_path, work / "helper");
        if (!helper) return std::unexpected(helper.error());
        std::error_code error;
        fs::permissions(*helper, fs::perms(0755), fs::perm_options::replace, error);
        if (error) return std::unexpected(Error(error.message()));
        return std::pair{*helper, plan_path};
    }();
    std::optional<std::string> failure;
    if (!handed) {
        failure = handed.error().chain();
    } else {
        auto platform = updater->platform_ops;
        auto helper = handed->first;
        auto plan_path = handed->second;
        auto starting =
            spawn_blocking([platform, helper, plan_path] { return platform->start_apply_helper(helper, plan_path); });
        auto started = co_await std::move(starting);
        if (!started) failure = started.error();
    }
    // Writing the files and starting the helper share this way out. current was not switched in
    // this process, so the new folder can go without asking resolves_to.
    if (failure) {
        set_installing(*updater, std::nullopt);
        remove_all_quietly(folder);
        co_return Failed{fmt::format("cannot hand over: {}", *failure), false};
    }
    co_return HandedOver{};
}

std::string now_text(const Updater& updater) { return format_timestamp_ms(updater.clock().unix_ms); }

// Takes the state by reference, so it must be called inside with_state. The settings are saved at
// once, so that the record outlives this process.
void record_failure(Updater& updater, UpdaterState& state, const std::string& version, const std::string& reason) {
    add_failure(state.settings, version, reason, now_text(updater));
    save_settings_logged(updater, state.settings);
}

}  // namespace

// Gives the machine's own summary, or the driver's health answer as JSON. No driver status, a
// driver in another state, no answer in time and unreadable JSON all give no value, and it is left
// to install_blocker to judge what that means.
boost::asio::awaitable<std::optional<json::Value>> update_gate(const DriverLink& machine,
                                                               UpdateTransport::DriverHealth driver_health) {
    if (machine.native) co_return read_machine_summary(machine);
    if (!machine.driver_status) co_return std::nullopt;
    auto status = machine.driver_status.get();
    if (status.code != kDriverRunning && status.code != kDriverDegraded) co_return std::nullopt;
    auto asked = driver_health(status.port, kGateDeadline);
    auto body = co_await std::move(asked);
    if (!body) co_return std::nullopt;
    auto value = json::parse(*body);
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

boost::asio::awaitable<std::optional<InstallBlocker>> current_install_blocker(std::shared_ptr<Updater> updater) {
    auto answer = co_await update_gate(updater->machine, updater->transport.driver_health);
    auto quiet = required_quiet_seconds(*updater);
    std::optional<std::chrono::milliseconds> quiet_ms;
    if (quiet) quiet_ms = *quiet;
    // An empty quiet time is passed on as empty and not as zero, so install_blocker can tell the
    // two apart.
    auto verdict = install_blocker(answer, updater->clock().unix_ms, quiet_ms);
    if (!verdict) co_return std::nullopt;
    co_return verdict->blocker;
}

// The start belongs to the window and the end does not. A start after the end wraps past midnight:
// with 1320 to 360 (22:00 to 06:00), minute 1380 is inside and minute 360 is outside. Equal start
// and end give an empty window.
bool in_install_window(std::uint16_t start, std::uint16_t end, std::uint16_t minute) {
    if (start <= end) return start <= minute && minute < end;
    return minute >= start || minute < end;
}

// Inside the window this gives its end, so a failed install is not repeated over and over in the
// same window; outside it gives the present time, which adds no wait. With the window 1320 to 360
// at minute 1380, (360 - 1380 + 1440) % 1440 is 420 minutes, or 25,200,000 ms.
std::int64_t retry_after_window(const UpdaterClock& clock, std::uint16_t start, std::uint16_t end) {
    auto now = clock();
    if (!in_install_window(start, end, now.local_minute)) return now.unix_ms;
    auto minutes = (static_cast<int>(end) - static_cast<int>(now.local_minute) + 1440) % 1440;
    return now.unix_ms + static_cast<std::int64_t>(minutes) * 60'000;
}

void start_helper_takeover_watch(const boost::asio::any_io_executor& executor, std::shared_ptr<Updater> updater,
                                 std::string version) {
    // Each handover gets a new number, which makes watches left from earlier ones do nothing when
    // they wake.
    auto count = updater->with_state([](UpdaterState& state) { return ++state.handover_count; });
    spawn_task(executor, "helper takeover watch", helper_takeover_watch(std::move(version), std::move(updater), count));
}

boost::asio::awaitable<void> helper_takeover_watch(std::string version, std::shared_ptr<Updater> updater,
                                                   std::uint64_t count) {
    auto wait = updater->config.timings.helper_takeover_within;
    co_await sleep_for(wait);
    bool acted = updater->with_state([&](UpdaterState& state) {
        // After the wait the state is looked at again under the lock. A phase other than
        // Installing or a newer handover means that this one is settled or outdated.
        if (state.phase != UpdatePhase::Installing || state.handover_count != count) return false;
        auto message = fmt::format("the update helper did not take over within {}s; {} was not installed",
                                   whole_seconds(wait), version);
        updater_log()->error("{}", message);
        // The marker is cleared and saved together, or the next start would still find an install
        // under way. The staged update is kept for a later attempt.
        state.settings.installing.reset();
        save_settings_logged(*updater, state.settings);
        state.install_not_before =
            retry_after_window(updater->clock, state.settings.window.start, state.settings.window.end);
        state.last_error = std::move(message);
        state.phase = UpdatePhase::Failed;
        state.waiting_for.reset();
        return true;
    });
    // update_install left "installing" showing when it handed over, so it is taken back here, and
    // only if this watch ended that handover.
    if (acted) updater->update_state.send_replace(std::nullopt);
}

// No value means success; a text is the reason for failure. The driver has to report running
// within one limit and then stay so for a second one, which catches a program that starts and
// stops again at once.
boost::asio::awaitable<std::optional<std::string>> restart_driver_and_wait(std::shared_ptr<Updater> updater) {
    auto timings = updater->config.timings;
    auto status = updater->machine.driver_status;
    // With a native machine no restart is requested here; only the status is watched.
    if (!updater->machine.native) {
        auto restarted = co_await request_driver_restart(updater->machine.restart);
        if (!restarted) co_return restarted.error().chain();
    }
    if (!status) co_return std::string("the supervisor stopped");
    (void)status.get_and_update();
    auto is_running = [](const DriverStatus& s) { return s.code == kDriverRunning; };
    auto not_running = [](const DriverStatus& s) { return s.code != kDriverRunning; };
    // The operator finishes with whichever side ends first and cancels the other; index 1 means
    // that the time ran out before the driver was running.
    auto running = co_await (status.wait_for(is_running) || sleep_for(timings.driver_running_within));
    if (running.index() == 1) {
        co_return fmt::format("the driver did not answer within {}s", whole_seconds(timings.driver_running_within));
    }
    if (!std::get<0>(running)) co_return std::string("the supervisor stopped");
    auto left = co_await (status.wait_for(not_running) || sleep_for(timings.driver_stable_for));
    // Here the meaning is turned round: the status wait ending first is the failure, and the timer
    // ending first is the success. A driver that turns degraded in this time also counts as
    // stopped.
    if (left.index() == 0) co_return std::string("the driver stopped right after starting");
    co_return std::nullopt;
}

// The caller has taken the permit already and hands it over. staged is held by value in this
// frame, because the three ways borrow it across their suspensions.
boost::asio::awaitable<void> update_install(std::shared_ptr<Updater> updater, StagedUpdate staged,
                                            WorkPermit::Holder permit) {
    updater_log()->info("installing update {}", staged.version);
    updater->update_state.send_replace(std::string("installing"));
    // all_of is also true for an empty list; driver_way then ends with "no driver staged".
    bool driver_only = std::ranges::all_of(staged.components, [](const StagedComponent& c) {
        return c.kind == ComponentKind::Driver;
    });
    InstallResult result;
    // The platform's task comes before the other two ways, whatever components are staged.
    if (updater->platform_ops->installs_through_task()) {
        result = co_await task_way(updater, staged);
    } else if (driver_only) {
        result = co_await driver_way(updater, staged);
    } else {
        result = co_await handover_way(updater, staged);
    }

    const auto& version = staged.version;
    if (std::holds_alternative<HandedOver>(result)) {
        updater_log()->info("update {} handed over; this core will be replaced", version);
        // The watch starts while the permit is still held, so no other install can change the
        // phase before the watch has its number. This path returns early on purpose: the phase and
        // "installing" must stay as they are until the core is replaced or the watch gives up.
        start_helper_takeover_watch(co_await boost::asio::this_coro::executor, updater, version);
        permit.release();
        co_return;
    }
    if (std::holds_alternative<Installed>(result)) {
        updater_log()->info("update {} installed", version);
        // The versions are determined before the lock is taken, so that with_state only has to
        // move them in. Only driver_way gives Installed, and it has already ended if there is no
        // platform.
        auto now_installed = installed_versions(updater->config.install_mode,
                                                updater->config.platform.value_or(ReleasePlatform::LinuxX64),
                                                updater->config.server_version);
        auto staging = staging_folder(*updater) / version;
        updater->with_state([&](UpdaterState& state) {
            // Read before the next line overwrites it, because the outcome names the version that
            // was replaced.
            auto before = state.installed.version;
            state.installed = std::move(now_installed);
            updater->outcomes.send(UpdateOutcome{UpdateOutcome::Kind::Installed, before, version});
            state.available.reset();
            state.staged.reset();
            state.last_error.reset();
            state.phase = UpdatePhase::Idle;
            state.waiting_for.reset();
            remove_all_quietly(staging);
        });
    } else if (auto* postponed = std::get_if<Postponed>(&result)) {
        updater_log()->info("update {} postponed: {}", version, blocker_message(postponed->blocker));
        updater->with_state([&](UpdaterState& state) {
            // No retry time is set, so the next cycle may ask the gate again.
            state.phase = UpdatePhase::WaitingForIdle;
            state.waiting_for = postponed->blocker;
        });
    } else if (auto* refused = std::get_if<Refused>(&result)) {
        updater_log()->error("update {} refused: {}", version, refused->reason);
        updater->with_state([&](UpdaterState& state) {
            record_failure(*updater, state, version, refused->reason);
            state.last_error = refused->reason;
            state.phase = UpdatePhase::Failed;
            state.waiting_for.reset();
        });
    } else {
        auto& failed = std::get<Failed>(result);
        updater_log()->error("update {} failed: {}", version, failed.reason);
        auto staging = staging_folder(*updater) / version;
        updater->with_state([&](UpdaterState& state) {
            if (failed.recorded) {
                record_failure(*updater, state, version, failed.reason);
                state.staged.reset();
                remove_all_quietly(staging);
            } else {
                // The staged files are still good, so the update stays ready and is merely held
                // until the window has ended.
                state.install_not_before =
                    retry_after_window(updater->clock, state.settings.window.start, state.settings.window.end);
            }
            state.last_error = failed.reason;
            state.phase = UpdatePhase::Failed;
            state.waiting_for.reset();
        });
    }
    // Cleared before the permit is released; in the other order the next holder could already have
    // set its own text, which this would wipe out.
    updater->update_state.send_replace(std::nullopt);
    permit.release();
}

std::expected<std::vector<std::string>, std::string> read_install_request(std::string_view body) {
    // A request without a body is valid and acknowledges nothing; only a body that is present has
    // to be readable JSON.
    if (body.empty()) return std::vector<std::string>{};
    auto request = json::read<InstallRequest>(body);
    if (!request) return std::unexpected(request.error().text());
    return std::move(request->acknowledge);
}

std::string_view install_refusal_code(const InstallRefusal& refusal) {
    switch (refusal.kind) {
        case InstallRefusal::Kind::Unmanaged: return "unmanaged";
        case InstallRefusal::Kind::NothingToInstall: return "nothing-to-install";
        case InstallRefusal::Kind::Busy: return "busy";
        case InstallRefusal::Kind::NeedsAdmin: return "needs-admin";
        // A blocked install answers with the blocker's own code, so the caller learns what stands
        // in the way and not merely that something does.
        case InstallRefusal::Kind::Blocked: return blocker_code(refusal.blocker);
    }
    return "busy";
}

std::string install_refusal_text(const InstallRefusal& refusal) {
    switch (refusal.kind) {
        case InstallRefusal::Kind::Unmanaged:
            return fmt::format("this install is not managed by the updater: {}", refusal.text);
        case InstallRefusal::Kind::NothingToInstall: return "no verified update is ready";
        case InstallRefusal::Kind::Busy: return "the updater is checking, downloading or installing";
        case InstallRefusal::Kind::NeedsAdmin: return refusal.text;
        case InstallRefusal::Kind::Blocked: return std::string(blocker_message(refusal.blocker));
    }
    return {};
}

boost::asio::awaitable<std::variant<json::Value, InstallRefusal>> handle_install_request(
    std::shared_ptr<Updater> updater, std::vector<std::string> acknowledged) {
    using Kind = InstallRefusal::Kind;
    if (auto reason = unmanaged_reason(*updater)) co_return InstallRefusal{Kind::Unmanaged, *reason};
    // The permit comes before the look at the staged update, so that no other holder can replace
    // or remove it between the look and the install.
    auto permit = updater->work_permit->try_take();
    if (!permit) co_return InstallRefusal{Kind::Busy, {}};
    auto staged = updater->with_state([](UpdaterState& state) { return state.staged; });
    if (!staged) co_return InstallRefusal{Kind::NothingToInstall, {}};
    if (auto admin = install_needs_admin(*updater, *staged)) {
        // The staged update is kept; only the phase and the error text tell that an administrator
        // is needed.
        updater->with_state([&](UpdaterState& state) {
            state.phase = UpdatePhase::NeedsAdmin;
            state.waiting_for.reset();
            state.last_error = admin;
        });
        co_return InstallRefusal{Kind::NeedsAdmin, *admin};
    }
    // This is the only acknowledgement that has an effect here; other entries are ignored. It
    // lifts the quiet time alone, and the remaining blockers still apply.
    bool waived = std::ranges::find(acknowledged, std::string_view("recent-manual-activity")) != acknowledged.end();
    std::optional<std::chrono::milliseconds> quiet;
    if (!waived) quiet = quiet_seconds(*updater);
    auto answer = co_await update_gate(updater->machine, updater->transport.driver_health);
    if (auto verdict = install_blocker(answer, updater->clock().unix_ms, quiet)) {
        co_return InstallRefusal{Kind::Blocked, {}, verdict->blocker};
    }
    // The waiver is handed on as well, because the gate is asked again during the install, where
    // the acknowledged list is no longer at hand.
    request_install(*updater, waived);
    // The install is spawned and not awaited, so the request is answered with the status while the
    // install runs on.
    spawn_task(co_await boost::asio::this_coro::executor, "update install",
               update_install(updater, std::move(*staged), std::move(*permit)));
    co_return build_update_status(*updater);
}

// The scheduled counterpart of handle_install_request. held lets the caller stop an install for
// reasons of its own; any policy but Auto stops it too.
boost::asio::awaitable<void> install_cycle(std::shared_ptr<Updater> updater, StagedUpdate staged, ClockReading now,
                                           bool held) {
    auto settings = updater->with_state([](UpdaterState& state) { return state.settings; });
    held = held || settings.policy != Policy::Auto;
    if (held || !updater->config.platform || !updater->config.install_mode.is_managed() ||
        !in_install_window(settings.window.start, settings.window.end, now.local_minute)) {
        updater->with_state([](UpdaterState& state) {
            // Outside the window nothing is being waited for, so a waiting update goes back to
            // Ready. Other phases, such as Failed, are left as they are.
            if (state.phase == UpdatePhase::WaitingForIdle) {
                state.phase = UpdatePhase::Ready;
                state.waiting_for.reset();
            }
        });
        co_return;
    }
    auto permit = updater->work_permit->try_take();
    // Someone else is checking, downloading or installing; the state is not touched, and a later
    // cycle can try again.
    if (!permit) co_return;
    auto answer = co_await update_gate(updater->machine, updater->transport.driver_health);
    std::optional<std::chrono::milliseconds> quiet = quiet_seconds(*updater);
    if (auto verdict = install_blocker(answer, now.unix_ms, quiet)) {
        updater->with_state([&](UpdaterState& state) {
            state.phase = UpdatePhase::WaitingForIdle;
            state.waiting_for = verdict->blocker;
        });
        co_return;
    }
    // A scheduled install has nobody to acknowledge anything, so it never waives the quiet time.
    request_install(*updater, false);
    // Unlike a requested install, this one is awaited, so the cycle does not go on until the
    // install has ended or been handed over.
    auto install = update_install(updater, std::move(staged), std::move(*permit));
    co_await std::move(install);
}

}  // namespace tessaline::update
