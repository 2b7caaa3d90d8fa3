#pragma once
// The tray's server thread: it owns the in-process server for the life of
// the program, starts it, reports a status to the UI thread after every poll
// (about every 2 s) and every command, carries out the menu's three server
// commands, refuses Restart and Quit while a job runs, and stops the server
// at the end. When the server cannot start here (another server on the
// port) it reports that server's health instead.

#include "options/run_args.hpp"
#include "error.hpp"
#include "runtime/channel.hpp"
#include "state/app_state.hpp"
#include "tray/tray_runtime.hpp"
#include "tray/tray_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tessaline::tray {

// One attempt to start the server: tray_server_future, unless a test gives
// its own.
using TrayStartStep = std::function<boost::asio::awaitable<Result<RunningServer>>(const RunArgs&)>;

struct TrayServerState {
    // Shared with the tray's loop: a command it sends may still be waking a
    // worker when this thread ends, so the last of the two to let go of the
    // runtime ends it.
    std::shared_ptr<TrayRuntime> runtime;
    RunArgs args;
    std::optional<RunningServer> running;
    QueueSender<ServerUpdate> updates;
    QueueReceiver<TrayCommand> commands;
    TrayStartStep start;  // empty: tray_server_future
    std::optional<StopReason> stop_reason;  // set by a failed start, cleared by a good one
};

// The body of the thread; returns after it has sent Finished.
void server_thread(TrayServerState state);

void tray_start_server(TrayServerState& state);
void tray_stop_server(TrayServerState& state);
// The status to show; a Stopped one carries the reason of a failed start.
server_update::Status tray_server_status(TrayServerState& state);
void tray_open_pairing_window(TrayServerState& state);

// Whether the server's machine has a job: the native summary's "jobActive"
// when there is a summary, else the driver's job-active flag.
bool job_active(const DriverLink& view);
// The job of an active native machine, from its summary's "job"; none
// without one, and in driver mode.
std::optional<RunningJob> running_job(const DriverLink& view);

// The in-process start: the driver command, the eight driver timings and
// the run body.
boost::asio::awaitable<Result<RunningServer>> tray_server_future(const RunArgs& args);

// The first folder of the run that this user cannot write: the data folder,
// then the log file's folder. A folder not made yet counts as writable when
// the nearest folder above it that exists may be written.
std::optional<std::filesystem::path> unwritable_folder(const RunArgs& args);

// What the menu says of a failed start.
StopReason stop_reason_of(const RunArgs& args, const Error& error);

// The address the apps type in for a server bound to `bound` on `port`: that
// address, or for a wildcard the computer's own (loopback left out, IPv4
// first, at most three), joined by ", "; none when it has none.
std::optional<std::string> address_for_apps(const boost::asio::ip::address& bound, std::uint16_t port);

// A driver status code as the tray shows it; a health answer's "driver"
// text likewise.
TrayStatus tray_status_of_driver(std::uint16_t code);
TrayStatus tray_status_of_health(const json::Value& body);

}  // namespace tessaline::tray
