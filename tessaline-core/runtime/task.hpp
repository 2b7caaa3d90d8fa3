#pragma once
// Long-lived tasks: coroutines started on the runtime whose end can be awaited
// with a time limit, and the blocking pool for work that must not hold a
// runtime thread (files, hashing, building products).

#include "runtime/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace tessaline {

// The end of one spawned task. Copies share the task; dropping every handle
// leaves the task running.
class TaskHandle {
public:
    TaskHandle() = default;

    const std::string& name() const;
    bool finished() const;
    // The exception that ended the task, if it ended with one.
    std::exception_ptr failure() const;

    // Waits until the task ends, but at most `limit`: true when it ended.
    asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) const;
    // Waits until the task ends.
    asio::awaitable<void> join() const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct TaskHandle::State {
    std::string name;
    std::mutex mutex;
    bool done = false;
    std::exception_ptr failure;
    WaitList waiters;
};

namespace detail {
void finish_task(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr failure);
}

// Starts `task` on a strand of its own on `executor`, so that the task's
// combined waits (`a || b`) never run on two threads at once. An exception
// that escapes the task is logged and kept in the handle; it never reaches
// the runtime's threads.
TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name,
                      asio::awaitable<void> task);

// Sleeps on the caller's executor; cancellable, so it combines with other
// waits (`co_await (rx.changed() || sleep_for(1s))`).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit);

// ---------------------------------------------------------------------------
// The shutdown signal: a latest-value channel of a boolean, set once.

using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

struct ShutdownSignal {
    ShutdownSender sender;
    ShutdownReceiver receiver;
};
ShutdownSignal make_shutdown_signal();

// Returns when the signal turns true or when its sender is gone (a failed
// start closes the signal instead of setting it).
asio::awaitable<void> wait_for_shutdown(ShutdownReceiver receiver);

// The same level, looked at now: set, or its sender gone. A combined wait
// drops a branch that completed in the same turn as the winner, so after
// every wait that `wait_for_shutdown` took part in, look here as well.
bool shutdown_requested(const ShutdownReceiver& receiver);

// ---------------------------------------------------------------------------
// The blocking pool.

// Threads are started when a job finds none free, up to the pool's size, and
// each ends after `kIdleLimit` without a job: an idle server keeps none, and a
// fan-out still gets a thread per job.
class BlockingPool {
public:
    using Job = std::move_only_function<void()>;
    static constexpr std::chrono::seconds kIdleLimit{5};

    explicit BlockingPool(std::size_t threads, std::chrono::steady_clock::duration idle_limit = kIdleLimit);
    // Joins, unless a `join_for` gave up: its threads are then left running.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`. Once the pool is joining, a job is kept unrun and
    // destroyed with the pool, never in this call.
    void post(Job job);
    // Threads running now, busy or idle.
    std::size_t threads() const;
    // Waits until the jobs queued and under way have ended, and the threads
    // with them; the pool takes no more work after that.
    void join();
    // The same, but at most `limit`: true when the threads have ended. A job
    // still running then is left as it is (and logged), and its thread with it.
    bool join_for(std::chrono::steady_clock::duration limit);

    // Process-wide pool, made on first use. A process that runs a server
    // joins it when the server has ended, before its runtime goes: its
    // threads' library state (OpenSSL's) is freed as each thread ends.
    static BlockingPool& shared();

private:
    // Both joins: without a limit, waits as long as the threads run.
    bool end_threads(std::optional<std::chrono::steady_clock::duration> limit);

    struct Threads;
    std::shared_ptr<Threads> threads_;
};

// Runs `work` on `pool` and resumes the caller on its own executor with the
// result. An exception from `work` is rethrown in the caller.
//
// The caller's runtime is kept busy (a work guard) until the result is back,
// and the guard is released on the runtime's own thread, never on the pool's.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking_on(BlockingPool& pool, F work) {
    using R = std::invoke_result_t<F>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // use_awaitable rethrows the exception that comes first in the signature
    std::optional<Slot> value = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                              void(std::exception_ptr, std::optional<Slot>)>(
        [&pool](auto handler, F work) {
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.post([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
                std::exception_ptr failure;
                std::optional<Slot> value;
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        value.emplace();
                    } else {
                        value.emplace(work());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = guard.get_executor();
                post_from_outside(std::move(executor), [handler = std::move(handler), guard = std::move(guard),
                                                        failure, value = std::move(value)]() mutable {
                    guard.reset();
                    std::move(handler)(failure, std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// `spawn_blocking_on` the shared blocking pool.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F work) {
    return spawn_blocking_on(BlockingPool::shared(), std::move(work));
}

}  // namespace tessaline
