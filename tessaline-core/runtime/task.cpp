#include "runtime/task.hpp"

#include "runtime/cpus.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The pool's state, shared with its threads: a pool given up on (its
// `join_for` timed out and it was destroyed) leaves it to them, and the last
// one to end frees it.
struct BlockingPool::Threads {
    Threads(std::size_t most, std::chrono::steady_clock::duration idle_limit) : most(most), idle_limit(idle_limit) {}

    const std::size_t most;
    const std::chrono::steady_clock::duration idle_limit;
    std::mutex mutex;
    std::condition_variable work;   // a job queued, or the pool joining
    std::condition_variable ended;  // the last thread ended
    std::deque<Job> jobs;
    std::vector<Job> refused;  // posted once joining: never run, gone with the state
    std::size_t idle = 0;              // threads waiting for a job
    std::list<std::thread> live;       // each thread's own handle
    std::vector<std::thread> retired;  // threads that have ended, to be joined
    bool joining = false;

    // Joined outside the lock: a thread that has retired only has its own
    // end (its thread-local state) left to run.
    static void join_all(std::vector<std::thread> threads) {
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }

    static void run(std::shared_ptr<Threads> self, std::list<std::thread>::iterator handle) {
        auto& threads = *self;
        std::unique_lock lock(threads.mutex);
        for (;;) {
            if (!threads.jobs.empty()) {
                auto job = std::move(threads.jobs.front());
                threads.jobs.pop_front();
                lock.unlock();
                try {
                    job();
                } catch (const std::exception& e) {
                    spdlog::error("a blocking job ended with an exception: {}", e.what());
                } catch (...) {
                    spdlog::error("a blocking job ended with an unknown exception");
                }
                job = nullptr;  // its captures go before the lock is taken again
                lock.lock();
                continue;
            }
            if (threads.joining) break;
            ++threads.idle;
            bool woken = threads.work.wait_for(lock, threads.idle_limit,
                                               [&] { return !threads.jobs.empty() || threads.joining; });
            --threads.idle;
            if (!woken) break;
        }
        // a pool given up on detached the handle: join_all passes it over
        threads.retired.push_back(std::move(*handle));
        threads.live.erase(handle);
        if (threads.live.empty()) threads.ended.notify_all();
    }
};

BlockingPool::BlockingPool(std::size_t threads, std::chrono::steady_clock::duration idle_limit)
    : threads_(std::make_shared<Threads>(std::max<std::size_t>(threads, 1), idle_limit)) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(threads_->mutex);
    if (threads_->joining && !threads_->live.empty()) {
        // A `join_for` gave up: its threads keep the state until they end.
        for (auto& thread : threads_->live) thread.detach();
        return;
    }
    lock.unlock();
    join();
}

void BlockingPool::post(Job job) {
    auto& threads = *threads_;
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(threads.mutex);
        if (threads.joining) {
            threads.refused.push_back(std::move(job));
            return;
        }
        threads.jobs.push_back(std::move(job));
        // Each idle thread takes one queued job; a job more than that needs
        // a thread of its own.
        if (threads.jobs.size() > threads.idle && threads.live.size() < threads.most) {
            auto handle = threads.live.emplace(threads.live.end());
            try {
                *handle = std::thread(&Threads::run, threads_, handle);
            } catch (const std::system_error& e) {
                threads.live.erase(handle);
                // The threads there are take the job in turn; with none, nothing would.
                if (threads.live.empty()) {
                    threads.jobs.pop_back();
                    throw;
                }
                spdlog::warn("the blocking pool could not start another thread: {}", e.what());
            }
        } else {
            threads.work.notify_one();
        }
        // taken only here: a throw above leaves them for the next call
        retired.swap(threads.retired);
    }
    Threads::join_all(std::move(retired));
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(threads_->mutex);
    return threads_->live.size();
}

void BlockingPool::join() { (void)end_threads(std::nullopt); }

bool BlockingPool::join_for(std::chrono::steady_clock::duration limit) {
    if (end_threads(limit)) return true;
    spdlog::warn("the blocking pool still runs a job after {} ms: it is left running",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return false;
}

bool BlockingPool::end_threads(std::optional<std::chrono::steady_clock::duration> limit) {
    auto& threads = *threads_;
    std::unique_lock lock(threads.mutex);
    threads.joining = true;
    threads.work.notify_all();
    auto ended = [&] { return threads.live.empty(); };
    if (!limit) threads.ended.wait(lock, ended);
    else if (!threads.ended.wait_for(lock, *limit, ended)) return false;
    auto retired = std::exchange(threads.retired, {});
    lock.unlock();
    Threads::join_all(std::move(retired));
    return true;
}

BlockingPool& BlockingPool::shared() {
    // Its jobs are file work and waits on other programs: four at once keep
    // a disk busy.
    static BlockingPool pool(pool_size(4, 4));
    return pool;
}

}  // namespace tessaline
