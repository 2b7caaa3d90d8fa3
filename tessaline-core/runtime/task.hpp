#pragma once
// Long-lived tasks: coroutines started on the runtime whose end can be awaited
// with a time limit, and the blocking pool for work that must not hold a
// runtime thread (files, hashing, building products).

#include "runtime/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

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

// ---------------------------------------------------------------------------
// The blocking pool.

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::thread_pool::executor_type executor();
    void join();

    // Process-wide pool, made on first use; the runtime joins it at exit.
    static BlockingPool& shared();

private:
    asio::thread_pool pool_;
};

// Runs `work` on the blocking pool and resumes the caller on its own executor
// with the result. An exception from `work` is rethrown in the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F work) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        BlockingPool::shared().executor(),
        [work = std::move(work)]() mutable -> asio::awaitable<R> {
            if constexpr (std::is_void_v<R>) {
                work();
                co_return;
            } else {
                co_return work();
            }
        },
        asio::use_awaitable);
}

}  // namespace tessaline
