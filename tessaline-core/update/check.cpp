/*
 * Finds core updates, downloads them and passes staged ones on to be installed. updater_task
 * repeats a cycle until shutdown: it runs a check when one is due, and otherwise looks at what is
 * staged. update_check_loop makes a single check and, if there is something to fetch, starts
 * update_check_task and returns without waiting for it. The work permit moves along with them and
 * is released once the download's outcome is recorded. They share the UpdaterState reached through
 * with_state, where phase, staged and next_check_at steer the next cycle.
 */
#include "update/check.hpp"

#include "update/updater_log.hpp"
#include "update/install.hpp"
#include "update/outcome_task.hpp"

#include "logging/logging.hpp"
#include "time_text.hpp"
#include "update/download.hpp"
#include "update/fetch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tessaline::update {
namespace {

constexpr std::uint64_t kManifestCap = 1'048'576;
constexpr std::uint64_t kSignatureCap = 4'096;

// Unix milliseconds. The jitter is only added, so it can delay a time but never bring it forward:
// 1000000 plus 60000 plus a jitter of 250 gives 1060250.
std::int64_t after(std::int64_t now, std::chrono::milliseconds duration, std::uint64_t jitter = 0) {
    return now + static_cast<std::int64_t>(duration.count()) + static_cast<std::int64_t>(jitter);
}

// Compares the version text exactly, so a newer version is not held back by an older one's
// failure.
bool previously_failed(const UpdateSettings& settings, std::string_view version) {
    return std::ranges::any_of(settings.failed, [&](const Failure& f) { return f.version == version; });
}

// The fetched and verified pair, or the check's error text.
boost::asio::awaitable<std::expected<std::pair<Manifest, VerifiedManifest>, std::string>> fetch_manifest(
    const std::shared_ptr<Updater>& updater, Channel channel) {
    using Out = std::expected<std::pair<Manifest, VerifiedManifest>, std::string>;
    const auto& config = updater->config;
    auto url = manifest_url(config.update_url, channel);
    // Awaitables are made in statements of their own: g++ 12 destroys
    // argument temporaries that span a suspension twice.
    auto manifest_job = fetch_on_pool(updater->transport.fetch, url, kManifestCap, config.fetch_limits);
    auto manifest = co_await std::move(manifest_job);
    if (!manifest) co_return Out(std::unexpect, fmt::format("manifest: {}", manifest.error().message()));
    // The signature's address is the manifest's with ".sig" added; it is asked for only once the
    // manifest has arrived.
    auto signature_job = fetch_on_pool(updater->transport.fetch, url + ".sig", kSignatureCap, config.fetch_limits);
    auto signature = co_await std::move(signature_job);
    if (!signature) co_return Out(std::unexpect, fmt::format("manifest signature: {}", signature.error().message()));
    auto parsed = parse_signed_manifest(*manifest, *signature, config.trusted_keys);
    if (!parsed) co_return Out(std::unexpect, fmt::format("manifest: {}", parsed.error().text()));
    // The fetched texts travel beside the parsed manifest, because the caller stores them in the
    // state.
    co_return Out(std::in_place, std::move(*parsed), VerifiedManifest{std::move(*manifest), std::move(*signature)});
}

}  // namespace

// One check. The permit comes from the caller and goes on to the download task if one is started.
// asked_by_app lets a version that failed before be downloaded again.
boost::asio::awaitable<void> update_check_loop(std::shared_ptr<Updater> updater, WorkPermit::Holder permit,
                                               bool asked_by_app) {
    const auto& config = updater->config;
    if (!config.platform) {
        updater->with_state([](UpdaterState& state) { state.last_error = "no updates are published for this system"; });
        co_return;
    }
    // The phase is read before set_phase overwrites it with Checking: the branches below decide by
    // what was going on before this check.
    auto [channel, prior] =
        updater->with_state([](UpdaterState& state) { return std::pair{state.settings.channel, state.phase}; });
    set_phase(*updater, UpdatePhase::Checking);

    auto fetched = co_await fetch_manifest(updater, channel);
    if (fetched) {
        // Kept as soon as the pair is verified, even if it then turns out to offer nothing for
        // this system.
        updater->with_state([&](UpdaterState& state) { state.verified_manifest = fetched->second; });
    }

    // Taken after the fetch, so a slow download of the manifest does not shorten the wait until
    // the next check.
    auto now = updater->clock().unix_ms;
    auto unmanaged = unmanaged_reason(*updater);
    // The lambda below is not a coroutine and only notes the download here; the task is started
    // after the state has been updated.
    std::optional<AvailableUpdate> to_download;
    updater->with_state([&](UpdaterState& state) {
        // Saved for failed checks too: last_check tells when a check was made, not when one
        // succeeded.
        state.settings.last_check = format_timestamp_ms(now);
        save_settings_logged(*updater, state.settings);

        auto failed = [&](std::string error) {
            updater_log()->warn("update check failed, retrying later: {}", error);
            state.last_error = std::move(error);
            // A failed check gives back the earlier phase, so a staged update that was Ready stays
            // Ready. Checking and Failed become Idle instead, as neither describes the state after
            // this check.
            state.phase = prior == UpdatePhase::Checking || prior == UpdatePhase::Failed ? UpdatePhase::Idle : prior;
            if (state.phase != UpdatePhase::WaitingForIdle) state.waiting_for.reset();
            state.next_check_at = after(now, config.timings.retry_after_failure);
        };
        // Returning here also skips the regular next_check_at at the end, which would overwrite
        // the retry time.
        if (!fetched) return failed(std::move(fetched.error()));
        auto chosen = select_update(fetched->first, *config.platform, state.installed, channel);
        if (!chosen) return failed(std::move(chosen.error()));

        // Two layers: the outer one carries an error, the inner one is empty when there is no
        // update to offer.
        if (!*chosen) {
            state.available.reset();
            state.last_error.reset();
            // An install handed over keeps its phase and what it installs.
            if (prior == UpdatePhase::Installing) {
                state.phase = prior;
            } else {
                // The manifest no longer offers an update, so one staged earlier is dropped.
                state.staged.reset();
                state.phase = UpdatePhase::Idle;
            }
        } else {
            auto& update = **chosen;
            bool failed_before = previously_failed(state.settings, update.version);
            // An unmanaged install blocks the download whoever asked, whereas an earlier failure
            // blocks only the automatic check. The update is still shown as available in both
            // cases.
            bool skipped = unmanaged.has_value() || (failed_before && !asked_by_app);
            if (failed_before && !asked_by_app) {
                updater_log()->info("update {} failed before; waiting for a newer one", update.version);
            } else {
                updater_log()->info("update {} available", update.version);
            }
            // This version is already staged, so it is not downloaded again. Phases beyond Ready
            // are kept; after Idle, for example, the phase becomes Ready.
            if (state.staged && state.staged->version == update.version) {
                bool keep = prior == UpdatePhase::WaitingForIdle || prior == UpdatePhase::Installing ||
                            prior == UpdatePhase::NeedsAdmin;
                state.phase = keep ? prior : UpdatePhase::Ready;
                // With NeedsAdmin, last_error holds the reason why an administrator is needed, so
                // it has to stay.
                if (state.phase != UpdatePhase::NeedsAdmin) state.last_error.reset();
            } else if (prior == UpdatePhase::Installing) {
                // An install runs or was handed over: the check only records
                // what it found; nothing is downloaded and nothing staged dropped.
                state.phase = prior;
                state.last_error.reset();
            } else {
                state.phase = UpdatePhase::Idle;
                state.last_error.reset();
                // Only an update that is about to be downloaded displaces the staged one; a
                // skipped one leaves it in place.
                if (!skipped) {
                    state.staged.reset();
                    state.phase = UpdatePhase::Downloading;
                    // A copy, because update is moved into the state a few lines below.
                    to_download = update;
                }
            }
            if (state.phase != UpdatePhase::WaitingForIdle) state.waiting_for.reset();
            state.available = std::move(update);
        }
        state.next_check_at = after(now, config.timings.check_interval, jitter_ms(config.timings.check_jitter));
    });
    if (to_download) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Handing over the permit keeps it taken for as long as the download runs, although this
        // check has already returned.
        spawn_task(executor, "update_check_task", update_check_task(updater, std::move(*to_download), std::move(permit)));
    }
}

// Ends in one of three ways. A verified download is staged. A refused one is added to the
// failures, so automatic checks pass over that version. Any other error leaves the version
// eligible and only sets a retry time.
boost::asio::awaitable<void> update_check_task(std::shared_ptr<Updater> updater, AvailableUpdate update,
                                               WorkPermit::Holder permit) {
    auto download = update_download(updater, update);
    auto staged = co_await std::move(download);
    if (staged) {
        updater_log()->info("update {} downloaded and verified", update.version);
        StagedUpdate ready{update.version, std::move(*staged)};
        // Asked before ready is moved into the state below.
        auto admin = install_needs_admin(*updater, ready);
        updater->with_state([&](UpdaterState& state) {
            state.staged = std::move(ready);
            state.phase = admin ? UpdatePhase::NeedsAdmin : UpdatePhase::Ready;
            state.waiting_for.reset();
            // Either sets the reason or, when no administrator is needed, clears an older error.
            state.last_error = admin;
        });
    } else if (staged.error().refused) {
        updater_log()->error("update {} refused: {}", update.version, staged.error().message);
        auto now = updater->clock().unix_ms;
        updater->with_state([&](UpdaterState& state) {
            add_failure(state.settings, update.version, staged.error().message, format_timestamp_ms(now));
            save_settings_logged(*updater, state.settings);
            state.last_error = staged.error().message;
            state.phase = UpdatePhase::Failed;
            state.waiting_for.reset();
        });
    } else {
        updater_log()->warn("update {} download failed, retrying later: {}", update.version, staged.error().message);
        auto now = updater->clock().unix_ms;
        updater->with_state([&](UpdaterState& state) {
            state.last_error = staged.error().message;
            state.phase = UpdatePhase::Idle;
            state.waiting_for.reset();
            // Replaces the regular time that the check had set before starting this download.
            state.next_check_at = after(now, updater->config.timings.retry_after_failure);
        });
    }
    // Released last, so whoever takes the permit next finds the outcome already in the state.
    permit.release();
}

boost::asio::awaitable<void> updater_task(std::shared_ptr<Updater> updater, ShutdownReceiver shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Runs on its own, so the first cycle does not wait for it.
    spawn_task(co_await boost::asio::this_coro::executor, "confirm install outcome", confirm_install_outcome(updater));
    for (;;) {
        auto now = updater->clock();
        // A copy of what the cycle needs, so that it can be used across suspensions outside
        // with_state.
        struct Cycle {
            bool installing = false;
            std::optional<StagedUpdate> staged;
            Policy policy = Policy::Ask;
            std::int64_t next_check_at = 0;
            bool held = false;
        };
        auto cycle = updater->with_state([&](UpdaterState& state) {
            // While an install is under way the cycle neither checks nor installs; it only pauses.
            if (state.phase == UpdatePhase::Installing) return Cycle{true, std::nullopt, state.settings.policy, 0, false};
            // Held until install_not_before has passed, and for as long as the staged version is
            // among the failures. install_cycle is told so instead of being skipped.
            bool held = now.unix_ms < state.install_not_before ||
                        (state.staged && std::ranges::any_of(state.settings.failed, [&](const Failure& failure) {
                             return failure.version == state.staged->version;
                         }));
            return Cycle{false, state.staged, state.settings.policy, state.next_check_at, held};
        });
        bool checked = false;
        if (!cycle.installing && cycle.policy != Policy::Off && now.unix_ms >= cycle.next_check_at) {
            // Without the permit nothing is lost: next_check_at is unchanged, so the next cycle
            // tries again.
            if (auto permit = updater->work_permit->try_take()) {
                auto check = update_check_loop(updater, std::move(*permit), false);
                co_await std::move(check);
                checked = true;
            }
        }
        // After a check the copied staged update may be out of date, so installing waits for the
        // next cycle's fresh copy.
        if (!cycle.installing && !checked && cycle.staged) {
            // Asked again in each such cycle, so the phase follows when the need for an
            // administrator appears or goes away.
            auto admin = install_needs_admin(*updater, *cycle.staged);
            updater->with_state([&](UpdaterState& state) {
                // The phase is tested again here because it may have changed since the copy was
                // made.
                if (admin && (state.phase == UpdatePhase::Ready || state.phase == UpdatePhase::WaitingForIdle ||
                              state.phase == UpdatePhase::NeedsAdmin)) {
                    state.phase = UpdatePhase::NeedsAdmin;
                    state.waiting_for.reset();
                    state.last_error = admin;
                } else if (!admin && state.phase == UpdatePhase::NeedsAdmin) {
                    state.phase = UpdatePhase::Ready;
                    state.last_error.reset();
                }
            });
            if (!admin) {
                auto install = install_cycle(updater, std::move(*cycle.staged), now, cycle.held);
                co_await std::move(install);
            }
        }
        // Checked before the pause; a sender that is gone counts as a shutdown, too.
        if (!shutdown.sender_alive() || shutdown.get()) co_return;
        // A pause that ends with the shutdown must not start another cycle.
        auto woke = co_await (wait_for_shutdown(shutdown) || sleep_for(updater->config.timings.cycle_pause));
        // Index 0 means the shutdown side ended first. The second test catches a shutdown that
        // arrived just as the sleep ran out.
        if (woke.index() == 0 || shutdown_requested(shutdown)) co_return;
    }
}

}  // namespace tessaline::update
