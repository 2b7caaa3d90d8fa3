#include "tray/server_thread.hpp"

#include "console/driver_command.hpp"
#include "console/local_client.hpp"
#include "console/paths.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "server/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <variant>

namespace tessaline::tray {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const Logger& desktop_log() {
    static const Logger logger = log_target("tessaline_core::tray::desktop");
    return logger;
}

constexpr auto kPollPeriod = std::chrono::seconds(2);

// A step that throws is reported as its error, so the thread never dies of it.
template <typename T>
Result<T> run_step(TrayRuntime& runtime, asio::awaitable<Result<T>> step) {
    try {
        return runtime.block_on(std::move(step));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void send_update(TrayServerState& state, ServerUpdate update) { (void)state.updates.try_send(std::move(update)); }

enum class Wait { Command, Timeout, Closed };

std::pair<Wait, TrayCommand> wait_for_command(TrayServerState& state) {
    auto& commands = state.commands;
    auto outcome = state.runtime->block_on([&]() -> asio::awaitable<std::variant<std::optional<TrayCommand>, std::monostate>> {
        co_return co_await (commands.recv() || sleep_for(kPollPeriod));
    }());
    if (outcome.index() == 1) return {Wait::Timeout, TrayCommand::Quit};
    const auto& command = std::get<0>(outcome);
    if (!command) return {Wait::Closed, TrayCommand::Quit};
    return {Wait::Command, *command};
}

bool held_job_active(const TrayServerState& state) { return state.running && job_active(state.running->driver); }

}  // namespace

TrayStatus tray_status_of_driver(std::uint16_t code) {
    switch (code) {
        case 1: return TrayStatus::Running;
        case 2: return TrayStatus::NotResponding;
        case 4: return TrayStatus::Stopped;
        default: return TrayStatus::Starting;  // 0 starting, 3 restarting
    }
}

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
        const auto* flag = summary.find("jobActive");
        return flag && flag->is_bool() && flag->as_bool();
    }
    return view.job_active && view.job_active.get();
}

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
    } else {
        desktop_log()->error("the server could not start: {}", started.error().chain());
    }
}

void tray_stop_server(TrayServerState& state) {
    if (!state.running) return;
    RunningServer running = std::move(*state.running);
    state.running.reset();
    desktop_log()->info("stopping the server");
    try {
        state.runtime->block_on(shutdown_server(std::move(running)));
    } catch (const std::exception&) {
        // shutdown never fails; a task's panic is the task's own
    }
}

std::pair<bool, TrayStatus> tray_server_status(TrayServerState& state) {
    if (state.running) return {true, tray_status_of_driver(state.running->driver.driver_status.get().code)};
    auto answer = run_step(*state.runtime, local_request_with_timeout(state.args.port, "GET", "/api/health"));
    if (!answer) return {false, TrayStatus::Stopped};
    return {false, tray_status_of_health(answer->body)};
}

void tray_open_pairing_window(TrayServerState& state) {
    auto opened = run_step(*state.runtime, pair_window_request(state.args.port));
    if (!opened) desktop_log()->warn("open pairing window failed: {}", opened.error().chain());
}

void server_thread(TrayServerState state) {
    tray_start_server(state);
    for (bool polling = true; polling;) {
        const auto [in_process, status] = tray_server_status(state);
        if (!state.updates.try_send(server_update::Status{in_process, status})) break;
        const auto [wait, command] = wait_for_command(state);
        if (wait == Wait::Closed) break;
        if (wait == Wait::Timeout) continue;
        switch (command) {
            case TrayCommand::OpenPairingWindow: tray_open_pairing_window(state); break;
            case TrayCommand::Restart:
                if (held_job_active(state)) {
                    send_update(state, server_update::JobRunning{});
                } else {
                    tray_stop_server(state);
                    tray_start_server(state);
                }
                break;
            case TrayCommand::Quit:
                if (held_job_active(state)) send_update(state, server_update::JobRunning{});
                else polling = false;
                break;
        }
    }
    tray_stop_server(state);
    send_update(state, server_update::Finished{});
    state.updates = {};
    state.commands = {};
    state.runtime->shutdown();
    state.runtime.reset();
}

}  // namespace tessaline::tray
