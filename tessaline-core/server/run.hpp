#pragma once
// Starting and stopping the server: `run_body` turns the run options into a
// running server (every task started, the listener bound) and returns;
// `shutdown_server` sets the shutdown signal and awaits each task in start
// order, at most 10 seconds each. Every entry (console, service, tray) uses
// these two.

#include "console/driver_command.hpp"
#include "error.hpp"
#include "console/run_args.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tessaline {

// The driver supervisor's timings, passed on unchanged (driver mode only).
struct DriverTimings {
    std::chrono::milliseconds backoff_base{2000};
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds stable_run{60000};
    std::chrono::milliseconds ready_timeout{45000};
    std::chrono::milliseconds unanswered{20000};
    std::chrono::milliseconds stopped_answering{60000};
    std::chrono::milliseconds probe_interval{2000};
    std::chrono::milliseconds stop_grace{5000};
};

boost::asio::awaitable<Result<RunningServer>> run_body(const RunArgs& args, DriverCommand driver,
                                                       DriverTimings timings);

// Waits for each task at most this long.
inline constexpr std::chrono::seconds kTaskStopLimit{10};

boost::asio::awaitable<void> shutdown_server(RunningServer server);

}  // namespace tessaline
