/*
 * Runs the tray's in-process server on a thread of its own. server_thread starts the server, then
 * loops: it sends a status, waits for a command or the poll period, and acts on what came.
 * Everything goes through one TrayServerState, where a filled running means that this thread holds
 * a server; without one, the status comes from a health request to the port. Coroutines run by
 * blocking on the state's runtime, so the steps never overlap and the runtime has to outlive the
 * server's shutdown.
 */
#include "tray/server_thread.hpp"

#include "tray/desktop_log.hpp"
#include "options/driver_command.hpp"
#include "http/local_client.hpp"
#include "options/paths.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "platform/folders.hpp"
#include "server/host_identity.hpp"
#include "server/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <variant>
#include <vector>

namespace tessaline::tray {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The longest wait for a command before the status is read afresh; a command cuts it short.
constexpr auto kPollPeriod = std::chrono::seconds(2);

// A step that throws is reported as its error, so the thread never dies of it.
template <typename T>
Result<T> run_step(TrayRuntime& runtime, asio::awaitable<Result<T>> step) {
    try {
        return runtime.block_on(std::move(step));
    } catch (const std::exception& e) {
        // The exception's text becomes an ordinary Error, so callers test one Result for both
        // kinds of failure.
        return fail(e.what());
    }
}

// A failed send is dropped here: the loop in server_thread notices it at its next status and ends.
void send_update(TrayServerState& state, ServerUpdate update) { (void)state.updates.try_send(std::move(update)); }

enum class Wait { Command, Timeout, Closed };

// The command in the pair means something only with Wait::Command; for Timeout and Closed, Quit
// merely fills the place and must not be acted on.
std::pair<Wait, TrayCommand> wait_for_command(TrayServerState& state) {
    auto& commands = state.commands;
    // The coroutine uses commands through the lambda's capture. The lambda is a temporary that
    // lives until the end of this full expression, and block_on returns before that, so the
    // capture stays valid.
    auto outcome = state.runtime->block_on([&]() -> asio::awaitable<std::variant<std::optional<TrayCommand>, std::monostate>> {
        // The first of the two to finish wins and the other is cancelled. Index 0 holds what recv
        // gave, index 1 says that the sleep ended first.
        co_return co_await (commands.recv() || sleep_for(kPollPeriod));
    }());
    if (outcome.index() == 1) return {Wait::Timeout, TrayCommand::Quit};
    const auto& command = std::get<0>(outcome);
    if (!command) return {Wait::Closed, TrayCommand::Quit};
    return {Wait::Command, *command};
}

// Only a server held by this thread counts: a job on another server at the port does not hold up
// Quit or Restart.
bool held_job_active(const TrayServerState& state) { return state.running && job_active(state.running->driver); }

// More addresses than this make a menu line nobody reads.
constexpr std::size_t kAddressesShown = 3;

std::string user_name() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only found tells the two apart.
    // The name lies in buffer and is copied into the returned string before buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    if (const char* name = std::getenv("USER"); name && *name) return name;
    return "$USER";
}

// Whether this user may make entries in the folder, or make the folder where
// it is missing.
bool may_write_folder(std::filesystem::path folder) {
    // A log file given as a bare name has an empty parent path, which means the current folder.
    if (folder.empty()) folder = ".";
    for (;;) {
        struct stat st {};
        // Making an entry in a folder takes both write and search permission.
        if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
        // Not found: the folder may yet be made in its parent. Anything else
        // (a file in the way, a parent that may not be searched) stops here.
        if (errno != ENOENT) return false;
        auto parent = folder.parent_path();
        if (parent.empty()) parent = ".";
        // Ends the climb, since the parent of "/" is "/" itself and "." comes back as ".". With
        // /a/b/c where only /a exists, the loop tries c, b and then judges /a.
        if (parent == folder) return false;  // the root, or a current folder that is gone
        folder = std::move(parent);
    }
}

}  // namespace

TrayStatus tray_status_of_driver(std::uint16_t code) {
    switch (code) {
        case 1: return TrayStatus::Running;
        case 2: return TrayStatus::NotResponding;
        case 4: return TrayStatus::Stopped;
        default: return TrayStatus::Starting;  // 0 starting, 3 restarting
    }
}

// Stopped here also covers an answer without a "driver" text, so tray_server_status treats
// whatever gave it as no server at all. An unknown text counts as Starting.
TrayStatus tray_status_of_health(const json::Value& body) {
    if (!body.is_object()) return TrayStatus::Stopped;
    const auto* driver = body.find("driver");
    if (!driver || !driver->is_string()) return TrayStatus::Stopped;
    const auto& text = driver->as_string();
    if (text == "running") return TrayStatus::Running;
    if (text == "degraded") return TrayStatus::NotResponding;
    return TrayStatus::Starting;
}

bool job_active(const DriverLink& view) {
    if (view.native) {
        const auto summary = view.native->state_summary.get();
        if (!summary.is_object()) return false;
        // flag points into summary, which is why the summary is kept in a local.
        const auto* flag = summary.find("jobActive");
        return flag && flag->is_bool() && flag->as_bool();
    }
    return view.job_active && view.job_active.get();
}

std::optional<RunningJob> running_job(const DriverLink& view) {
    if (!view.native || !job_active(view)) return std::nullopt;
    // This is a second read, later than the one job_active judged, so "job" may be gone by now;
    // the fields then keep their defaults.
    const auto summary = view.native->state_summary.get();
    const auto* job = summary.find("job");
    RunningJob running;
    if (job && job->is_object()) {
        if (const auto* name = job->find("name"); name && name->is_string()) running.name = name->as_string();
        if (const auto* received = job->find("received"); received && received->as_u64()) running.received = *received->as_u64();
        if (const auto* total = job->find("total"); total && total->as_u64()) running.total = *total->as_u64();
    }
    return running;
}

std::optional<std::filesystem::path> unwritable_folder(const RunArgs& args) {
    std::vector<std::filesystem::path> folders{data_dir(args)};
    if (args.log_file) folders.push_back(args.log_file->parent_path());
    for (const auto& folder : folders)
        if (!may_write_folder(folder)) return folder.empty() ? std::filesystem::path(".") : folder;
    return std::nullopt;
}

StopReason stop_reason_of(const RunArgs& args, const Error& error) {
    // The folders are tested after the failure and apart from it: an unwritable folder is reported
    // beside the error, whatever the error says.
    StopReason reason{unwritable_folder(args).value_or(std::filesystem::path()), error.chain(), {}};
    const auto shared = platform::program_data_dir() / "Tessaline";
    // The user name is filled in only for the shared folder and its logs, compared as written; for
    // other folders group_user stays empty.
    if (!reason.unwritable.empty() && (reason.unwritable == shared || reason.unwritable == shared / "logs"))
        reason.group_user = user_name();
    return reason;
}

std::optional<std::string> address_for_apps(const asio::ip::address& bound, std::uint16_t port) {
    auto text = [port](const asio::ip::address& address) {
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                               : fmt::format("{}:{}", address.to_string(), port);
    };
    if (!bound.is_unspecified()) return text(bound);
    // Every address of the computer serves; those another device can use.
    std::vector<std::string> v4, v6;
    for (const auto& address : local_addresses()) {
        if (address.is_loopback()) continue;
        if (address.is_v4()) v4.push_back(text(address));
        else if (!address.to_v6().is_link_local()) v6.push_back(text(address));
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty()) return std::nullopt;
    // Cut after joining the lists, so IPv6 only fills what IPv4 leaves: two IPv4 and three IPv6
    // addresses give both IPv4 and the first IPv6.
    if (v4.size() > kAddressesShown) v4.resize(kAddressesShown);
    std::string joined;
    for (const auto& one : v4) joined += (joined.empty() ? "" : ", ") + one;
    return joined;
}

// args is a reference held by the coroutine, so the caller keeps it alive until the start has
// finished, as tray_start_server does with state.args.
asio::awaitable<Result<RunningServer>> tray_server_future(const RunArgs& args) {
    auto driver = resolve_driver_command(args);
    if (!driver) co_return std::unexpected(std::move(driver.error()));
    co_return co_await run_body(args, std::move(*driver), DriverTimings{});
}

void tray_start_server(TrayServerState& state) {
    const RunArgs& args = state.args;
    auto started = run_step(*state.runtime, state.start ? state.start(args) : tray_server_future(args));
    if (started) {
        state.running.emplace(std::move(*started));
        state.stop_reason.reset();
    } else {
        desktop_log()->error("the server could not start: {}", started.error().chain());
        state.stop_reason = stop_reason_of(args, started.error());
    }
}

void tray_stop_server(TrayServerState& state) {
    if (!state.running) return;
    RunningServer running = std::move(*state.running);
    // Emptied before the shutdown, so the state holds no half-stopped server even when block_on
    // throws.
    state.running.reset();
    desktop_log()->info("stopping the server");
    try {
        state.runtime->block_on(shutdown_server(std::move(running)));
    } catch (const std::exception&) {
        // shutdown never fails; a task's panic is the task's own
    }
}

server_update::Status tray_server_status(TrayServerState& state) {
    if (state.running) {
        const auto& running = *state.running;
        const TrayStatus status = tray_status_of_driver(running.driver.driver_status.get().code);
        // Once the network announces the server, no address is needed in the menu; an empty
        // discovery_advertising counts as not announced.
        const bool announced = running.discovery_advertising && running.discovery_advertising.get();
        std::optional<std::string> address;
        if (!announced && status != TrayStatus::Stopped)
            address = address_for_apps(running.bound_address, running.bound_port);
        return {true, status, {}, std::move(address), running_job(running.driver)};
    }
    // Blocks this thread until an answer or the timeout; a failed request counts as Stopped.
    auto answer = run_step(*state.runtime, local_request_with_timeout(state.args.port, "GET", "/api/health"));
    const TrayStatus status = answer ? tray_status_of_health(answer->body) : TrayStatus::Stopped;
    // Another server that answers on the port is shown as it is: the reason
    // this program could not start beside it does not matter then. Whether
    // the network announces it cannot be told from here, so its address is
    // shown.
    if (status != TrayStatus::Stopped)
        return {false, status, {}, address_for_apps(asio::ip::address_v4::any(), state.args.port)};
    return {false, status, state.stop_reason, {}};
}

void tray_open_pairing_window(TrayServerState& state) {
    // Asked over the local port rather than of state.running, so it also reaches another server
    // that holds the port.
    auto opened = run_step(*state.runtime, pair_window_request(state.args.port));
    if (!opened) {
        desktop_log()->warn("open pairing window failed: {}", opened.error().chain());
        send_update(state, server_update::PairingWindow{false, std::nullopt, opened.error().chain()});
        return;
    }
    send_update(state, server_update::PairingWindow{true, *opened, {}});
}

void server_thread(TrayServerState state) {
    tray_start_server(state);
    for (bool polling = true; polling;) {
        // Sent before each wait, so every handled command is followed by a fresh status. A failed
        // send means nobody listens any more and ends the loop.
        if (!state.updates.try_send(tray_server_status(state))) break;
        const auto [wait, command] = wait_for_command(state);
        if (wait == Wait::Closed) break;
        if (wait == Wait::Timeout) continue;
        switch (command) {
            case TrayCommand::OpenPairingWindow: tray_open_pairing_window(state); break;
            case TrayCommand::Restart:
                if (held_job_active(state)) {
                    send_update(state, server_update::JobRunning{});
                } else {
                    // The old server goes first, as the new one is started with the same arguments
                    // and so the same port.
                    tray_stop_server(state);
                    tray_start_server(state);
                }
                break;
            case TrayCommand::Quit:
                if (held_job_active(state)) send_update(state, server_update::JobRunning{});
                else polling = false;
                break;
            // A signal is not refused: the stop holds the machine, resets it
            // and records the run, as the console's does.
            case TrayCommand::Stop: polling = false; break;
        }
    }
    // The order matters: the server stops while the runtime can still run its shutdown, Finished
    // follows once that is done, and the queue ends and the runtime are let go last.
    tray_stop_server(state);
    send_update(state, server_update::Finished{});
    state.updates = {};
    state.commands = {};
    state.runtime->shutdown();
    state.runtime.reset();
}

}  // namespace tessaline::tray
