/*
 * Builds the updater's shared record and holds the small operations that other code uses to read
 * or change it. create_updater gathers the saved settings, the platform installer's failures, the
 * installed versions and the time of the first check, then moves them into the record. After that,
 * the changing state is reached through with_state, while the configuration is read without a
 * lock. Functions that call with_state must not be called from inside another with_state call,
 * since the mutex is not recursive.
 */
#include "update/updater.hpp"

#include "update/updater_log.hpp"
#include "logging/logging.hpp"
#include "time_text.hpp"

#include <sodium.h>

#include <array>
#include <ctime>

namespace tessaline::update {

const Logger& updater_log() {
    // Created on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const Logger logger = log_target("tessaline_core::update::updater");
    return logger;
}
namespace {

// Indexed by the numeric value of UpdatePhase, so the words must keep the order of the
// enumerators; a new phase needs its word at the same position.
constexpr std::array<std::string_view, 8> kPhaseWords = {"idle",      "checking",         "downloading", "ready",
                                                         "waiting-for-idle", "installing", "failed",      "needs-admin"};

// Sums in 64-bit milliseconds: a time of 1,000,000 with a day's interval and a jitter of 500 gives
// 87,400,500.
std::int64_t add_ms(std::int64_t at, std::chrono::milliseconds duration, std::uint64_t jitter) {
    return at + static_cast<std::int64_t>(duration.count()) + static_cast<std::int64_t>(jitter);
}

}  // namespace

std::string_view phase_word(UpdatePhase phase) { return kPhaseWords[static_cast<std::size_t>(phase)]; }

std::uint64_t jitter_ms(std::chrono::milliseconds duration) {
    // Zero and negative durations both end as 0 and return early, which also keeps the remainder
    // below from dividing by zero.
    auto ms = duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    if (ms == 0) return 0;
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The caller then simply gets no spread.
    if (sodium_init() < 0) return 0;
    std::uint64_t draw = 0;
    randombytes_buf(&draw, sizeof draw);
    // For an hour, 3,600,000 ms, the result lies between 0 and 3,599,999.
    return draw % ms;
}

UpdaterClock system_updater_clock() {
    return [] {
        ClockReading reading;
        reading.unix_ms = wall_clock_ms();
        std::time_t seconds = static_cast<std::time_t>(reading.unix_ms / 1000);
        std::tm local{};
        // Local time 14:05 gives 845. If the conversion fails, local_minute stays 0, which reads
        // as midnight.
        if (::localtime_r(&seconds, &local) != nullptr) {
            reading.local_minute = static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
        }
        return reading;
    };
}

std::shared_ptr<Updater> create_updater(UpdaterConfig config, UpdaterClock clock, DriverLink machine,
                                        std::shared_ptr<const UpdatePlatform> platform_ops, UpdateTransport transport) {
    auto updater = std::make_shared<Updater>();
    updater->settings_path = config.data_dir / "tessaline-update.json";
    auto settings = load_update_settings(updater->settings_path);
    for (auto& failure : platform_ops->install_update_settings()) {
        // A version already in the saved list keeps its saved record. The merge happens in memory;
        // nothing is written to the file here.
        bool known = std::ranges::any_of(settings.failed, [&](const Failure& f) { return f.version == failure.version; });
        if (!known) settings.failed.push_back(std::move(failure));
    }

    auto now = clock().unix_ms;
    std::int64_t first_check = 0;
    const auto& timings = config.timings;
    // A missing or unparsable last check counts as never checked. With the default timings, a
    // check 10 hours ago puts the next one 14 hours ahead plus up to an hour of jitter; one from
    // two days ago gives a time already past.
    if (auto last = settings.last_check ? parse_timestamp_ms(*settings.last_check) : std::nullopt) {
        // A last check ahead of the clock (the clock was once far ahead) must
        // not hold every check back until then.
        first_check = add_ms(std::min(*last, now), timings.check_interval, jitter_ms(timings.check_jitter));
    } else {
        first_check = now + static_cast<std::int64_t>(jitter_ms(timings.first_check_jitter));
    }

    // The fallback platform serves this call alone. config.platform stays empty, so
    // unmanaged_reason still reports that no updates are published.
    auto installed = installed_versions(config.install_mode, config.platform.value_or(ReleasePlatform::LinuxX64),
                                        config.server_version);
    if (!config.install_mode.is_managed()) {
        updater_log()->info("updates: checked, never installed here ({})", config.install_mode.reason());
    }

    // The moves come last because the steps above still read config, clock and platform_ops;
    // timings is a reference into config.
    updater->transport = std::move(transport);
    updater->config = std::move(config);
    updater->clock = std::move(clock);
    updater->machine = std::move(machine);
    updater->platform_ops = std::move(platform_ops);
    auto [word, word_rx] = watch_channel<std::optional<std::string>>(std::nullopt);
    updater->update_state = std::move(word);
    // Keeps the sending half alone; listeners subscribe later.
    updater->outcomes = broadcast_channel<UpdateOutcome>(8).first;
    updater->with_state([&](UpdaterState& state) {
        state.settings = std::move(settings);
        state.installed = std::move(installed);
        state.next_check_at = first_check;
    });
    return updater;
}

WatchReceiver<std::optional<std::string>> subscribe_update_state(const Updater& updater) {
    return updater.update_state.subscribe();
}

void set_phase(Updater& updater, UpdatePhase phase) {
    updater.with_state([&](UpdaterState& state) {
        state.phase = phase;
        // Entering waiting-for-idle leaves waiting_for untouched, so the blocker can be set before
        // or after the phase.
        if (phase != UpdatePhase::WaitingForIdle) state.waiting_for.reset();
    });
}

void request_install(Updater& updater, bool acknowledged) {
    // The phase and the acknowledgement change in one hold of the lock, so required_quiet_seconds
    // cannot see the new phase with an old acknowledgement.
    updater.with_state([&](UpdaterState& state) {
        state.phase = UpdatePhase::Installing;
        state.waiting_for.reset();
        state.acknowledged = acknowledged;
    });
}

std::chrono::seconds quiet_seconds(Updater& updater) {
    return updater.with_state(
        [](UpdaterState& state) { return std::chrono::seconds(static_cast<std::int64_t>(state.settings.quiet_minutes) * 60); });
}

std::optional<std::chrono::seconds> required_quiet_seconds(Updater& updater) {
    // The phase is tested too, so an acknowledgement left over from an earlier install waives
    // nothing outside the installing phase. No value means that no quiet time is asked for.
    bool waived = updater.with_state(
        [](UpdaterState& state) { return state.phase == UpdatePhase::Installing && state.acknowledged; });
    if (waived) return std::nullopt;
    // quiet_seconds takes the lock itself, so it is called after the hold above has ended.
    return quiet_seconds(updater);
}

std::optional<std::string> unmanaged_reason(const Updater& updater) {
    if (!updater.config.platform) return std::string("no updates are published for this system");
    if (!updater.config.install_mode.is_managed()) return std::string(updater.config.install_mode.reason());
    return std::nullopt;
}

std::optional<std::string> install_needs_admin(const Updater& updater, const StagedUpdate& staged) {
    if (updater.platform_ops->installs_through_task()) return std::nullopt;
    // A staged update with driver components alone needs no rights check here. An empty list
    // counts as driver-only as well, because all_of is true for it.
    bool driver_only = std::ranges::all_of(staged.components, [](const StagedComponent& c) { return c.kind == ComponentKind::Driver; });
    if (driver_only) return std::nullopt;
    if (unmanaged_reason(updater)) return std::nullopt;
    auto strategy = updater.platform_ops->restart_strategy();
    // Other strategy errors are not reported here; the prefix alone marks a lack of administrator
    // rights.
    if (!strategy && strategy.error().starts_with("needs-admin")) return strategy.error();
    return std::nullopt;
}

// Takes no lock, so that set_installing can call it from within its own hold.
void save_settings_logged(const Updater& updater, const UpdateSettings& settings) {
    if (auto saved = save_update_settings(updater.settings_path, settings); !saved) {
        updater_log()->warn("cannot save the update settings: {}", saved.error().chain());
    }
}

void set_installing(Updater& updater, std::optional<InstallingMarker> marker) {
    // The marker is changed and written in one hold; an empty marker clears it. When the write
    // fails, that is logged and the new value stays in memory.
    updater.with_state([&](UpdaterState& state) {
        state.settings.installing = std::move(marker);
        save_settings_logged(updater, state.settings);
    });
}

std::optional<json::Value> read_machine_summary(const DriverLink& machine) {
    if (!machine.native) return std::nullopt;
    return machine.native->state_summary.get();
}

std::filesystem::path staging_folder(const Updater& updater) { return updater.config.data_dir / "update" / "staging"; }

}  // namespace tessaline::update
