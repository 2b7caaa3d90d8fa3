#include "server/server_runtime.hpp"

#include "runtime/cpus.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace tessaline {

namespace asio = boost::asio;

// Long enough for a file being written to end; a job stuck past it (a read
// that never returns) is left running rather than holding the exit.
constexpr auto kPoolJoinLimit = std::chrono::seconds(5);

Result<> block_on_server_runtime(const ServerBody& body, PoolAtEnd pool) {
    const unsigned threads = pool_size(2, kMostIoThreads);
    asio::io_context io(static_cast<int>(threads));
    Result<> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await body(io); },
        [&](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    outcome = fail(e.what());
                }
            }
            io.stop();
        });
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    workers.clear();
    if (pool == PoolAtEnd::Join) (void)BlockingPool::shared().join_for(kPoolJoinLimit);
    return outcome;
}

}  // namespace tessaline
