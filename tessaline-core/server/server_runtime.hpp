#pragma once
// The multi-thread runtime that one server runs on, for the entries that run
// a server and wait for it (the console run, the service body): it runs one
// coroutine to its end on its own threads and hands back its result.

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>

namespace tessaline {

using ServerBody = std::function<boost::asio::awaitable<Result<>>(boost::asio::io_context&)>;

// What becomes of the shared blocking pool once the body has ended: a process
// that ends with its server joins it (`Join`), for at most a few seconds,
// while the runtime its jobs answer to is still there; one that runs servers
// again (the tests) keeps it.
enum class PoolAtEnd : std::uint8_t { Keep, Join };

// Blocks the calling thread, which serves as one of the runtime's threads,
// until body has ended; an exception that escapes it is its error. Tasks
// still on the runtime after that are dropped.
[[nodiscard]] Result<> block_on_server_runtime(const ServerBody& body, PoolAtEnd pool = PoolAtEnd::Keep);

}  // namespace tessaline
