#pragma once
// The heap keeps the pages a burst of connections freed (glibc gives back
// only the top of each arena), so a server's resident size would stay at its
// peak long after the clients went, whether or not an app stays connected.
// Each closed connection says so here; once none has closed for a moment,
// the free pages go back to the system, once for the whole burst.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace tessaline {

inline constexpr std::chrono::milliseconds kHeapReturnDelay{500};

// Returns the free heap kHeapReturnDelay after the last of a run of closes.
void connection_closed(const boost::asio::any_io_executor& executor);

}  // namespace tessaline
