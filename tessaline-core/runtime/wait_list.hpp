#pragma once
// The waiting half of every channel of the runtime: coroutines that find
// nothing to take park here and are woken when the channel changes.
//
// Lost wake-ups are avoided with an epoch: a waiter reads `epoch()` before it
// looks at the channel, and `wait(seen)` completes at once when a change has
// happened since. A change bumps the epoch after the channel's state changed.
//
// Waits can be cancelled (per-operation cancellation), so they compose with
// timers and other operations through `awaitable_operators` (`a || b`). A
// thread of the blocking pool, which has no coroutine to park, waits with
// `wait_blocking` instead.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaline {

namespace asio = boost::asio;

// Posts `work` to `executor` from wherever the caller runs, a thread of its
// own among them (the blocking pool, a port reader). post() queues the work
// and only then wakes a runtime thread, and the poster still holds its
// executor copy after that; by then the work may have run and its runtime
// ended. The work waits until the poster is done with both.
template <typename Executor, typename Work>
void post_from_outside(Executor executor, Work work) {
    auto posted = std::make_shared<std::atomic<bool>>(false);
    {
        auto held = std::move(executor);
        asio::post(held, [work = std::move(work), posted]() mutable {
            posted->wait(false);
            std::move(work)();
        });
    }
    posted->store(true);
    posted->notify_one();
}

class WaitList {
public:
    // A parked waiter: completing it posts its coroutine's resumption to the
    // waiter's own executor, never inside the notifier's stack.
    using Handler = std::move_only_function<void(boost::system::error_code)>;

    WaitList() : core_(std::make_shared<Core>()) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    std::uint64_t epoch() const {
        std::lock_guard lock(core_->mutex);
        return core_->epoch;
    }

    // Wakes every waiter and every waiter that read an older epoch.
    void notify_all() {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(core_->mutex);
            ++core_->epoch;
            woken.swap(core_->waiters);
        }
        core_->blocked.notify_all();
        for (auto& waiter : woken) complete(std::move(waiter.handler), {});
    }

    // Blocks the calling thread until the epoch differs from `seen`. Never on
    // the runtime's threads.
    void wait_blocking(std::uint64_t seen) {
        std::unique_lock lock(core_->mutex);
        core_->blocked.wait(lock, [&] { return core_->epoch != seen; });
    }

    // The same with a deadline: false when it passed with the epoch unchanged.
    bool wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(core_->mutex);
        return core_->blocked.wait_until(lock, deadline, [&] { return core_->epoch != seen; });
    }

    // Completes when the epoch differs from `seen`; with operation_aborted when
    // the wait is cancelled.
    template <typename Token = asio::use_awaitable_t<>>
    auto wait(std::uint64_t seen, Token&& token = {}) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [core = core_, seen](auto handler) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(core->mutex);
                if (core->epoch != seen) {
                    lock.unlock();
                    complete(wrap(std::move(handler)), {});
                    return;
                }
                std::uint64_t id = ++core->next_id;
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
                        auto core = weak.lock();
                        if (!core) return;
                        Handler found;
                        {
                            std::lock_guard lock(core->mutex);
                            auto& list = core->waiters;
                            for (auto it = list.begin(); it != list.end(); ++it) {
                                if (it->id == id) {
                                    found = std::move(it->handler);
                                    list.erase(it);
                                    break;
                                }
                            }
                        }
                        if (found) complete(std::move(found), asio::error::operation_aborted);
                    });
                }
                core->waiters.push_back(Waiter{id, wrap(std::move(handler))});
            },
            token);
    }

    // Waits like `wait`, for a reader that takes something once woken. Woken
    // and cancelled in the same turn (the other branch of `a || b` has won
    // meanwhile), it throws operation_aborted instead of returning: the
    // combination would drop whatever the reader took, so it must take
    // nothing and leave the value for its next read.
    asio::awaitable<void> wait_to_take(std::uint64_t seen) {
        co_await wait(seen);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

private:
    struct Waiter {
        std::uint64_t id;
        Handler handler;
    };
    struct Core {
        mutable std::mutex mutex;
        std::uint64_t epoch = 0;
        std::uint64_t next_id = 0;
        std::vector<Waiter> waiters;
        std::condition_variable blocked;  // threads in wait_blocking
    };

    template <typename H>
    static Handler wrap(H handler) {
        return [handler = std::move(handler)](boost::system::error_code ec) mutable {
            auto executor = asio::get_associated_executor(handler);
            post_from_outside(std::move(executor), [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        };
    }
    static void complete(Handler handler, boost::system::error_code ec) { handler(ec); }

    std::shared_ptr<Core> core_;
};

}  // namespace tessaline
