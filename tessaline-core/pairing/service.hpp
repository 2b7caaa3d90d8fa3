#pragma once
// The shared pairing handle of a running server and its change step.
//
// Every change of the pairing state goes through `change()`: read the wall
// clock, take the "pairing state lock", run engine operations, take the
// queued effects and the waiter lists they resolve, save the state file once
// when they ask for it, release the lock, then apply the effects (timers,
// waiters, the change counter, the event channel, log lines). Decisions stay
// synchronous under the lock; every wait, wake-up and notification happens
// outside it.
//
//   auto outcome = pairing.change([&](PairingState& s, std::int64_t now) {
//       return submit_pairing_request(s, name, uuid, address, now);
//   });

#include "pairing/engine.hpp"
#include "runtime/channel.hpp"
#include "time_text.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaline::pairing {

// A device has just been paired while other devices were already paired.
struct PairingEvent {
    std::string device_id;
    std::string device_name;
    std::optional<std::string> approved_by;
};

class PairingService : public std::enable_shared_from_this<PairingService> {
public:
    // Timers are spawned on `executor`.
    PairingService(std::filesystem::path state_path, WallClock clock, PairingState state,
                   boost::asio::any_io_executor executor);

    const std::filesystem::path& state_path() const { return state_path_; }
    const WallClock& clock() const { return clock_; }

    // The change step around `op(PairingState&, now)`; returns what op returns.
    template <typename Op>
    auto change(Op&& op) -> std::invoke_result_t<Op&, PairingState&, std::int64_t> {
        using R = std::invoke_result_t<Op&, PairingState&, std::int64_t>;
        std::int64_t now = clock_();
        Taken taken;
        if constexpr (std::is_void_v<R>) {
            {
                auto guard = lock();
                run_locked([&] { op(state_, now); });
                taken = finish_locked();
            }
            apply_pairing_effects(std::move(taken), now);
        } else {
            std::optional<R> result;
            {
                auto guard = lock();
                run_locked([&] { result.emplace(op(state_, now)); });
                taken = finish_locked();
            }
            apply_pairing_effects(std::move(taken), now);
            return std::move(*result);
        }
    }

    // Reads the state under the lock: `f(const PairingState&, now)`.
    template <typename F>
    auto read(F&& f) -> std::invoke_result_t<F&, const PairingState&, std::int64_t> {
        std::int64_t now = clock_();
        auto guard = lock();
        return f(std::as_const(state_), now);
    }

    // Registers a long-poll waiter of a request. Called from the operation
    // of the change step that stores the request, under the "pairing state
    // lock": no later step can end the request before its waiter is listed.
    void add_waiter_locked(const std::string& request_id, OneshotSender<PairingOutcome> waiter);

    // The lock and the state behind it, for the few callers that read
    // several things in one hold. Prefer `change` and `read`.
    std::unique_lock<std::mutex> lock();
    PairingState& state_locked() { return state_; }

    // Reads, each under its own short hold of the lock.
    std::optional<PairedDevice> authenticate_token(std::string_view token);
    PairingWindowStatus pairing_window_status();
    std::vector<PairedDevice> paired_devices();
    std::optional<PendingRequest> pending_request();
    std::string server_id();

    // Rises by one after each change step that changed what watchers show.
    WatchReceiver<std::uint64_t> subscribe_changes() const { return changes_.subscribe(); }
    BroadcastReceiver<PairingEvent> subscribe_events() const { return events_.subscribe(); }

    // The server's end: every long poll still waiting ends as if its time ran
    // out, and a waiter added later is dropped at once.
    void cancel_waiters();

    // Waiter lists not yet resolved, for tests.
    std::size_t waiting_request_count();

private:
    template <typename F>
    void run_locked(F&& f) {
        try {
            f();
        } catch (...) {
            // A failure half-way through an operation may leave the state
            // inconsistent; nobody may use it after that.
            poisoned_ = true;
            throw;
        }
    }
    using Waiters = std::vector<OneshotSender<PairingOutcome>>;
    using ClaimedWaiters = std::vector<std::pair<std::string, Waiters>>;  // by request id
    // The effects of one change step, with the waiter lists that its
    // resolutions took off the map while the step still held the lock.
    struct Taken {
        std::vector<PairingEffect> effects;
        ClaimedWaiters resolved;
    };
    Taken finish_locked();
    ClaimedWaiters claim_waiters(const std::vector<PairingEffect>& effects);
    // Carries out the effects of one change step; the lock must not be held.
    void apply_pairing_effects(Taken taken, std::int64_t now);

    std::filesystem::path state_path_;
    WallClock clock_;
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;  // "pairing state lock"
    bool poisoned_ = false;
    PairingState state_;
    std::mutex waiters_mutex_;  // "waiters lock"
    std::map<std::string, Waiters, std::less<>> waiters_;
    bool waiters_closed_ = false;  // under the waiters lock
    std::mutex changes_mutex_;  // taken alone, only to raise the counter
    WatchSender<std::uint64_t> changes_;
    BroadcastSender<PairingEvent> events_;
};

// Builds the shared pairing handle from the loaded state and applies the
// effects of building it (the start-up window, a surviving request's timer,
// the save of a dropped request).
std::shared_ptr<PairingService> start_pairing(CoreState core, std::filesystem::path state_path, WallClock clock,
                                              boost::asio::any_io_executor executor);

// The paired device a token names, when the token verifies and the device is
// still paired.
inline std::optional<PairedDevice> authenticate_token(PairingService& pairing, std::string_view token) {
    return pairing.authenticate_token(token);
}
inline std::string server_id(PairingService& pairing) { return pairing.server_id(); }

}  // namespace tessaline::pairing
