#include "runtime/task.hpp"

#include "runtime/cpus.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaline {

using namespace asio::experimental::awaitable_operators;

namespace detail {
void finish_task(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr failure) {
    if (failure) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        spdlog::error("task {} ended with an exception: {}", state->name, what);
    }
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->failure = failure;
    }
    state->waiters.notify_all();
}
}  // namespace detail

TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name,
                      asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>();
    state->name = std::move(name);
    asio::co_spawn(asio::make_strand(executor), std::move(task),
                   [state](std::exception_ptr failure) { detail::finish_task(state, failure); });
    return TaskHandle(state);
}

const std::string& TaskHandle::name() const {
    static const std::string none;
    return state_ ? state_->name : none;
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

std::exception_ptr TaskHandle::failure() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) co_return;
    for (;;) {
        auto epoch = state_->waiters.epoch();
        if (finished()) co_return;
        co_await state_->waiters.wait(epoch);
    }
}

asio::awaitable<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
    if (finished()) co_return true;
    auto outcome = co_await (join() || sleep_for(limit));
    co_return outcome.index() == 0 || finished();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

ShutdownSignal make_shutdown_signal() {
    auto [sender, receiver] = watch_channel<bool>(false);
    return ShutdownSignal{std::move(sender), std::move(receiver)};
}

asio::awaitable<void> wait_for_shutdown(ShutdownReceiver receiver) {
    co_await receiver.wait_for([](bool set) { return set; });
}

bool shutdown_requested(const ShutdownReceiver& receiver) { return receiver.get() || !receiver.sender_alive(); }

// The threads, shared with the thread that joins them for `join_for`: one
// that gives up leaves them to it, for as long as a job runs.
struct BlockingPool::Threads {
    explicit Threads(std::size_t count) : pool(count) {}
    asio::thread_pool pool;
    std::mutex mutex;
    std::condition_variable ended;
    bool joining = false;  // someone calls pool.join()
    bool joined = false;
    std::thread joiner;    // join_for's, until it is joined or given up on
};

BlockingPool::BlockingPool(std::size_t threads) : threads_(std::make_shared<Threads>(threads)) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(threads_->mutex);
        if (threads_->joining && !threads_->joined) return;
    }
    join();
}

asio::thread_pool::executor_type BlockingPool::executor() { return threads_->pool.get_executor(); }

void BlockingPool::join() {
    auto& threads = *threads_;
    std::unique_lock lock(threads.mutex);
    if (threads.joining) {
        threads.ended.wait(lock, [&] { return threads.joined; });
        return;
    }
    threads.joining = true;
    lock.unlock();
    threads.pool.join();
    lock.lock();
    threads.joined = true;
    threads.ended.notify_all();
}

bool BlockingPool::join_for(std::chrono::steady_clock::duration limit) {
    auto threads = threads_;
    std::unique_lock lock(threads->mutex);
    if (!threads->joining) {
        // asio's join has no limit: a thread of its own joins, and this one
        // waits for that.
        threads->joining = true;
        threads->joiner = std::thread([threads] {
            threads->pool.join();
            std::lock_guard ended(threads->mutex);
            threads->joined = true;
            threads->ended.notify_all();
        });
    }
    if (threads->ended.wait_for(lock, limit, [&] { return threads->joined; })) {
        auto joiner = std::move(threads->joiner);
        lock.unlock();
        if (joiner.joinable()) joiner.join();
        return true;
    }
    // The joiner keeps the threads: this pool's end no longer waits for them.
    if (threads->joiner.joinable()) threads->joiner.detach();
    spdlog::warn("the blocking pool still runs a job after {} ms: it is left running",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return false;
}

BlockingPool& BlockingPool::shared() {
    // Its jobs are file work and waits on other programs: four at once keep
    // a disk busy, and each thread more is one more idle thread.
    static BlockingPool pool(pool_size(4, 4));
    return pool;
}

}  // namespace tessaline
