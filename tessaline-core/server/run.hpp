#pragma once
// Starting and stopping the server: `run_body` turns the run options into a
// running server (every task started, the listener bound) and returns;
// `shutdown_server` sets the shutdown signal and awaits each task in start
// order, at most 10 seconds each. Every entry (console, service, tray) uses
// these two. `run_body` is the order of the start, and so of the stop and of
// the log lines: what it reads comes from server/run_settings.hpp, what it
// starts from the builders of server/run_services.hpp, and it owns every
// handle they give back until it hands them to its caller.

#include "options/driver_command.hpp"
#include "error.hpp"
#include "options/run_args.hpp"
#include "driver/supervisor.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tessaline {

boost::asio::awaitable<Result<RunningServer>> run_body(const RunArgs& args, DriverCommand driver,
                                                       DriverTimings timings);

// Waits for each task at most this long.
inline constexpr std::chrono::seconds kTaskStopLimit{10};

boost::asio::awaitable<void> shutdown_server(RunningServer server);

}  // namespace tessaline
