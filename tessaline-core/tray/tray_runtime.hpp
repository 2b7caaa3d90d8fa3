#pragma once
// The tray program's asynchronous runtime: worker threads that run the
// in-process server's tasks, and a way for a plain thread (the tray's server
// thread, never one of the workers) to run one step on it and wait for it.

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tessaline::tray {

class TrayRuntime {
public:
    // The same number of threads as the console's run.
    [[nodiscard]] static Result<std::unique_ptr<TrayRuntime>> create();
    TrayRuntime(const TrayRuntime&) = delete;
    TrayRuntime& operator=(const TrayRuntime&) = delete;
    ~TrayRuntime() { shutdown(); }

    boost::asio::io_context& context() { return io_; }

    // Runs the step on the workers and blocks the calling thread until it
    // has ended; an exception that escapes the step is rethrown here.
    template <typename T>
    T block_on(boost::asio::awaitable<T> step) {
        return boost::asio::co_spawn(io_, std::move(step), boost::asio::use_future).get();
    }

    // Stops the workers and drops every task still on the runtime.
    void shutdown();

private:
    explicit TrayRuntime(unsigned threads);
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace tessaline::tray
