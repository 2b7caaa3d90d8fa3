#include "pairing/service.hpp"

#include "logging/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tessaline::pairing {

namespace {

namespace asio = boost::asio;

const Logger& pairing_log() {
    static const Logger logger = log_target("tessaline_core::pairing");
    return logger;
}

// The runtime's timer counts in nanoseconds: a longer sleep would wrap into
// the past and fire at once (a window expiry timer would then wake and
// sleep again without end). A hundred years is beyond any server's life.
constexpr std::int64_t kLongestSleepMs = 100LL * 365 * 24 * 3600 * 1000;

asio::awaitable<void> sleep_ms(std::int64_t delay_ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::clamp<std::int64_t>(delay_ms, 0, kLongestSleepMs)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Closes the window once its own deadline has passed. The runtime's timer
// runs on the monotonic clock while the deadline is wall-clock time, so a
// clock step can wake it early: then it sleeps again for what is left
// rather than leave an expired window open. A timer whose window was
// replaced or closed meanwhile ends without effect.
asio::awaitable<void> window_expiry_task(std::weak_ptr<PairingService> weak, std::int64_t deadline,
                                         std::int64_t delay_ms) {
    for (;;) {
        co_await sleep_ms(delay_ms);
        auto service = weak.lock();
        if (!service) co_return;
        auto again = service->change([&](PairingState& s, std::int64_t now) -> std::optional<std::int64_t> {
            if (!s.window_open || s.window_deadline != deadline) return std::nullopt;
            if (now >= deadline) {
                close_pairing_window(s, "expired");
                return std::nullopt;
            }
            return deadline - now;
        });
        if (!again) co_return;
        delay_ms = *again;
    }
}

asio::awaitable<void> request_expiry_task(std::weak_ptr<PairingService> weak, std::string request_id,
                                          std::int64_t delay_ms) {
    co_await sleep_ms(delay_ms);
    if (auto service = weak.lock())
        service->change([&](PairingState& s, std::int64_t) { expire_pending_request(s, request_id); });
}

asio::awaitable<void> request_cleanup_task(std::weak_ptr<PairingService> weak, std::string request_id,
                                           ExpectedStatus expected, std::int64_t delay_ms) {
    co_await sleep_ms(delay_ms);
    if (auto service = weak.lock())
        service->change([&](PairingState& s, std::int64_t) { forget_pending_request(s, request_id, expected); });
}

void log_timer_end(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error&) {
        // the runtime is stopping
    } catch (const std::exception& e) {
        pairing_log()->error("pairing timer failed: {}", e.what());
    }
}

}  // namespace

PairingService::PairingService(std::filesystem::path state_path, WallClock clock, PairingState state,
                               boost::asio::any_io_executor executor)
    : state_path_(std::move(state_path)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      state_(std::move(state)) {
    auto [changes, changes_rx] = watch_channel<std::uint64_t>(0);
    changes_ = std::move(changes);
    auto [events, events_rx] = broadcast_channel<PairingEvent>(16);
    events_ = std::move(events);
}

std::unique_lock<std::mutex> PairingService::lock() {
    std::unique_lock guard(mutex_);
    if (poisoned_) throw std::logic_error("pairing state lock is poisoned");
    return guard;
}

PairingService::Taken PairingService::finish_locked() {
    auto effects = state_.take_effects();
    bool save = std::ranges::any_of(effects, [](const PairingEffect& e) { return std::holds_alternative<effect::Save>(e); });
    if (save) {
        if (auto saved = save_pairing_state(state_path_, state_.core); !saved)
            pairing_log()->error("cannot save {}: {}", state_path_.string(), saved.error().chain());
    }
    // Change steps apply their effects concurrently, so a later step could
    // reach a request's waiters first and tell them the wrong end (an
    // approved request superseded by a device paired at once). Taking the
    // lists here, in the order of the steps, leaves them to the step that
    // really ended the request; only the sending waits for the release.
    auto resolved = claim_waiters(effects);
    return Taken{std::move(effects), std::move(resolved)};
}

PairingService::ClaimedWaiters PairingService::claim_waiters(const std::vector<PairingEffect>& effects) {
    ClaimedWaiters claimed;
    std::lock_guard guard(waiters_mutex_);
    for (const auto& item : effects) {
        const auto* resolve = std::get_if<effect::ResolveWaiters>(&item);
        if (!resolve) continue;
        if (auto found = waiters_.find(resolve->request_id); found != waiters_.end()) {
            claimed.emplace_back(found->first, std::move(found->second));
            waiters_.erase(found);
        }
    }
    return claimed;
}

void PairingService::apply_pairing_effects(Taken taken, std::int64_t now) {
    auto& effects = taken.effects;
    bool summary_changed = false;
    auto weak = weak_from_this();
    for (auto& item : effects) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, effect::Save>) {
                    // saved by the change step, under the lock
                } else if constexpr (std::is_same_v<E, effect::SummaryChanged>) {
                    summary_changed = true;
                } else if constexpr (std::is_same_v<E, effect::ArmWindowExpiry>) {
                    asio::co_spawn(executor_, window_expiry_task(weak, e.deadline, e.deadline - now), log_timer_end);
                } else if constexpr (std::is_same_v<E, effect::ArmRequestExpiry>) {
                    asio::co_spawn(executor_, request_expiry_task(weak, e.request_id, e.at - now), log_timer_end);
                } else if constexpr (std::is_same_v<E, effect::ArmRequestCleanup>) {
                    asio::co_spawn(executor_, request_cleanup_task(weak, e.request_id, e.expected, e.at - now),
                                   log_timer_end);
                } else if constexpr (std::is_same_v<E, effect::ResolveWaiters>) {
                    auto found = std::ranges::find(taken.resolved, e.request_id, &ClaimedWaiters::value_type::first);
                    if (found != taken.resolved.end()) {
                        for (auto& waiter : found->second) waiter.send(e.outcome);
                        found->second.clear();
                    }
                } else if constexpr (std::is_same_v<E, effect::RequestAwaitingApproval>) {
                    pairing_log()->info("pairing request from \"{}\" awaits approval", e.request.device_name);
                } else if constexpr (std::is_same_v<E, effect::DevicePaired>) {
                    pairing_log()->info("new device paired: \"{}\"", e.device_name);
                    events_.send(PairingEvent{e.device_id, e.device_name, e.approved_by});
                }
            },
            item);
    }
    if (summary_changed) {
        // Change steps apply their effects concurrently: read and raise in
        // one hold, so that no raise is lost.
        std::lock_guard guard(changes_mutex_);
        changes_.send_replace(changes_.get() + 1);
    }
}

void PairingService::add_waiter_locked(const std::string& request_id, OneshotSender<PairingOutcome> waiter) {
    std::lock_guard guard(waiters_mutex_);
    // After the end only a request already read can come: its long poll
    // ends at once with its request pending, as its app knows to ask again.
    if (waiters_closed_) return;
    waiters_[request_id].push_back(std::move(waiter));
}

void PairingService::cancel_waiters() {
    std::map<std::string, Waiters, std::less<>> cancelled;
    {
        std::lock_guard guard(waiters_mutex_);
        waiters_closed_ = true;
        cancelled.swap(waiters_);
    }
    // Each sender dropped wakes its long poll without a value, outside the
    // lock: a waiter's frame holds this service, so a waiter left in the map
    // would keep both alive after the server's end.
}

std::size_t PairingService::waiting_request_count() {
    std::lock_guard guard(waiters_mutex_);
    return waiters_.size();
}

std::optional<PairedDevice> PairingService::authenticate_token(std::string_view token) {
    return read([&](const PairingState& s, std::int64_t now) { return device_for_token(s, token, now); });
}

PairingWindowStatus PairingService::pairing_window_status() {
    return read([](const PairingState& s, std::int64_t now) { return window_status_at(s, now); });
}

std::vector<PairedDevice> PairingService::paired_devices() {
    auto guard = lock();
    return state_.core.paired_devices;
}

std::optional<PendingRequest> PairingService::pending_request() {
    auto guard = lock();
    return state_.core.pending_pairing_request;
}

std::string PairingService::server_id() {
    auto guard = lock();
    return state_.core.server_id;
}

std::shared_ptr<PairingService> start_pairing(CoreState core, std::filesystem::path state_path, WallClock clock,
                                              boost::asio::any_io_executor executor) {
    std::int64_t now = clock();
    auto state = pairing_state_from_loaded(std::move(core), now);
    auto service = std::make_shared<PairingService>(std::move(state_path), std::move(clock), std::move(state),
                                                    std::move(executor));
    service->change([](PairingState&, std::int64_t) {});
    return service;
}

}  // namespace tessaline::pairing
