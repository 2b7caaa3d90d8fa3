#include "server/server_runtime.hpp"

#include "runtime/cpus.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace tessaline {

namespace asio = boost::asio;

Result<> block_on_server_runtime(const ServerBody& body) {
    const unsigned threads = std::max(2u, usable_cpu_count());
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
    return outcome;
}

}  // namespace tessaline
