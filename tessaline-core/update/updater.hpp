#pragma once
// The self-updater's shared record: what run gives it at start-up, the work
// permit, the update-state word that discovery publishes, and the changing
// state behind the "updater lock". Every updater task, and the update routes,
// work on one record.

#include "build_version.hpp"
#include "runtime/channel.hpp"
#include "state/app_state.hpp"
#include "update/fetch.hpp"
#include "update/install_blocker.hpp"
#include "update/install_layout.hpp"
#include "update/manifest.hpp"
#include "update/outcome.hpp"
#include "update/settings.hpp"
#include "update/update_platform.hpp"
#include "update/work_permit.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::update {

using namespace std::chrono_literals;

struct UpdaterTimings {
    std::chrono::milliseconds check_interval = 86'400s;
    std::chrono::milliseconds check_jitter = 3'600s;
    std::chrono::milliseconds first_check_jitter = 1'800s;
    std::chrono::milliseconds retry_after_failure = 3'600s;
    std::chrono::milliseconds cycle_pause = 60s;
    std::chrono::milliseconds driver_running_within = 60s;
    std::chrono::milliseconds driver_stable_for = 10s;
    std::chrono::milliseconds helper_takeover_within = 120s;
    std::chrono::milliseconds confirm_after = 90s;
};

// A random spread in [0, duration) milliseconds, from the system's secure
// random source; 0 for a duration under a millisecond.
std::uint64_t jitter_ms(std::chrono::milliseconds duration);

struct ClockReading {
    std::int64_t unix_ms = 0;
    std::uint16_t local_minute = 0;  // hour × 60 + minute of the local time
};
using UpdaterClock = std::function<ClockReading()>;
UpdaterClock system_updater_clock();

struct UpdaterConfig {
    std::string update_url;
    std::vector<TrustedKey> trusted_keys;
    std::string server_version{kVersion};
    std::filesystem::path data_dir;
    std::filesystem::path program_path;  // empty when the system cannot tell
    InstallLayout install_mode = InstallLayout::unmanaged("");
    UpdaterTimings timings;
    std::uint16_t port = 0;
    std::optional<ReleasePlatform> platform;
    // The limits of every request to the update server (shorter in tests).
    FetchLimits fetch_limits;
};

enum class UpdatePhase : std::uint8_t { Idle, Checking, Downloading, Ready, WaitingForIdle, Installing, Failed, NeedsAdmin };
std::string_view phase_word(UpdatePhase phase);

// One downloaded and verified component; its release travels along so the
// install can check the file again.
struct StagedComponent {
    std::string version;
    ComponentKind kind = ComponentKind::Core;
    std::filesystem::path path;
    ComponentRelease release;
    friend bool operator==(const StagedComponent&, const StagedComponent&) = default;
};

struct StagedUpdate {
    std::string version;
    std::vector<StagedComponent> components;
    friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

struct VerifiedManifest {
    std::string manifest;
    std::string signature;
};

// The state behind the "updater lock".
struct UpdaterState {
    std::optional<InstallBlocker> waiting_for;
    UpdateSettings settings;
    InstalledState installed;
    std::optional<std::string> last_error;
    std::optional<AvailableUpdate> available;
    std::optional<StagedUpdate> staged;
    std::optional<VerifiedManifest> verified_manifest;
    std::int64_t next_check_at = 0;
    std::int64_t install_not_before = 0;
    std::uint64_t handover_count = 0;
    bool acknowledged = false;
    UpdatePhase phase = UpdatePhase::Idle;
};

}  // namespace tessaline::update

namespace tessaline {

struct Updater {
    update::UpdateTransport transport;
    update::UpdaterConfig config;
    std::filesystem::path settings_path;
    update::UpdaterClock clock;
    DriverLink machine;
    std::shared_ptr<const update::UpdatePlatform> platform_ops;
    std::shared_ptr<update::WorkPermit> work_permit = update::WorkPermit::make();
    // none, or "installing" while an install runs and after a hand-over
    WatchSender<std::optional<std::string>> update_state;
    // Install outcomes, room for 8; lost when nobody listens.
    BroadcastSender<update::UpdateOutcome> outcomes;

    // Runs f with the state under the "updater lock". A holder that fails
    // half-way poisons the lock: every later taker fails with its name.
    template <typename F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        if (poisoned_) throw std::logic_error("updater lock is poisoned");
        try {
            return std::forward<F>(f)(state_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;  // "updater lock"
    bool poisoned_ = false;
    update::UpdaterState state_;
};

}  // namespace tessaline

namespace tessaline::update {

// Builds the record once at start-up: loads the settings, adds the
// platform installer's failures, reads what is installed and schedules the
// first check. Never fails.
std::shared_ptr<Updater> create_updater(UpdaterConfig config, UpdaterClock clock, DriverLink machine,
                                        std::shared_ptr<const UpdatePlatform> platform_ops, UpdateTransport transport);

// Makes a receiver of the update-state word (for discovery).
WatchReceiver<std::optional<std::string>> subscribe_update_state(const Updater& updater);

// Sets the phase; any phase but waiting-for-idle clears what it waits for.
void set_phase(Updater& updater, UpdatePhase phase);
void request_install(Updater& updater, bool acknowledged);
std::chrono::seconds quiet_seconds(Updater& updater);
std::optional<std::chrono::seconds> required_quiet_seconds(Updater& updater);
// Why the updater only checks here ("no updates are published for this
// system", or the layout's reason); none when it may install.
std::optional<std::string> unmanaged_reason(const Updater& updater);
std::optional<std::string> install_needs_admin(const Updater& updater, const StagedUpdate& staged);
void set_installing(Updater& updater, std::optional<InstallingMarker> marker);
std::filesystem::path staging_folder(const Updater& updater);
// The native machine service's current summary (a copy); none in driver mode.
std::optional<json::Value> read_machine_summary(const DriverLink& machine);

// Saves the settings (the caller holds the lock), logging a failure.
void save_settings_logged(const Updater& updater, const UpdateSettings& settings);

}  // namespace tessaline::update
