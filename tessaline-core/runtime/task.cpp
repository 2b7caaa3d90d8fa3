#include "runtime/task.hpp"

#include "runtime/cpus.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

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

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}
BlockingPool::~BlockingPool() { pool_.join(); }

asio::thread_pool::executor_type BlockingPool::executor() { return pool_.get_executor(); }
void BlockingPool::join() { pool_.join(); }

BlockingPool& BlockingPool::shared() {
    static BlockingPool pool(std::max(4u, usable_cpu_count()));
    return pool;
}

}  // namespace tessaline
