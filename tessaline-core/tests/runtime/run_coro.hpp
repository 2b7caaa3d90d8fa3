/*
 * Drives an awaitable to its value or exception from plain test code, served by the calling thread
 * and threads - 1 helpers.
 */
#pragma once
// Runs one coroutine to its end on a fresh multi-thread runtime.
#include "runtime/task.hpp"

#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace tessaline::testing {

template <typename T>
T run_coro(asio::awaitable<T> coro, int threads = 2) {
    asio::io_context io(threads);
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
                   [&](std::exception_ptr e) {
                       failure = e;
                       // Ends run() in all the threads even if timers or other work are still
                       // pending.
                       io.stop();
                   });
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    // Joins the helpers before the results are read.
    pool.clear();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace tessaline::testing
