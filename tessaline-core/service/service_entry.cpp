/*
 * Runs the server under systemd on two threads. The calling thread sleeps in poll and turns
 * signals into stop requests, while a second thread runs service_main and, through it, the server
 * body. A stop travels from the signal handler through the pipe to the dispatcher, then through
 * the StopChannel to the body, which shuts the server down; the eventfd then tells the dispatcher
 * that the second thread is finished. The run options pass through a slot that must be filled
 * before that thread starts.
 */
#include "service/service_entry.hpp"

#include "options/driver_command.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "server/run.hpp"
#include "server/server_runtime.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace tessaline {
namespace {

// Created at the first call, which under the dispatcher comes after init_logging.
const Logger& platform_log() {
    static const Logger logger = log_target("tessaline_core::service::linux::platform");
    return logger;
}

// The run-options slot: filled once, before the service entry runs.
struct RunArgsSlot {
    std::mutex mutex;
    std::optional<RunArgs> args;
};

RunArgsSlot& run_args_slot() {
    static RunArgsSlot slot;
    return slot;
}

void fill_run_args_slot(const RunArgs& args) {
    std::lock_guard lock(run_args_slot().mutex);
    // The first fill wins; later ones are ignored.
    if (!run_args_slot().args) run_args_slot().args = clone_run_args(args);
}

std::optional<RunArgs> copy_run_args_slot() {
    std::lock_guard lock(run_args_slot().mutex);
    return run_args_slot().args;
}

// The control handler's state, valid while the dispatcher runs.
std::mutex handler_mutex;
// Read and written under handler_mutex. It is null until service_main makes the channel and again
// once the dispatcher has finished, so users test it first.
std::shared_ptr<StopChannel> handler_stop;

Error systemd_error(int code) { return Error("IO error in systemd call", {std::generic_category().message(code)}); }

Result<> notify(const char* state) {
    // The 0 keeps NOTIFY_SOCKET in the environment, so STOPPING=1 can still be sent after READY=1.
    // Errors come back as negative errno values; a missing socket gives 0 and passes as success
    // here.
    int rc = ::sd_notify(0, state);
    if (rc < 0) return std::unexpected(systemd_error(-rc));
    return {};
}

// Signals reach the dispatcher's thread through a pipe: the handler only
// writes the signal's number.
int signal_pipe[2] = {-1, -1};

// May interrupt any code, so it makes only the signal-safe write and puts errno back for the code
// it interrupted.
extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void StopChannel::send() {
    {
        std::lock_guard lock(mutex_);
        // Counted, so a request sent before wait is called is not lost.
        ++messages_;
    }
    changed_.notify_all();
}

void StopChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool StopChannel::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return messages_ > 0 || closed_; });
    // Waiting messages are handed out even after close: two sends and a close give true, true,
    // then false.
    if (messages_ == 0) return false;
    --messages_;
    return true;
}

// Pause and Continue have codes but no case, so they answer 120 as well.
std::uint32_t service_control_handler(std::uint32_t control, StopChannel& stop) {
    switch (control) {
    case kControlStop:
    case kControlShutdown: stop.send(); return kNoError;
    case kControlInterrogate: return kNoError;
    default: return kCallNotImplemented;
    }
}

// args is taken by value because the coroutine outlives the call expression; stop is a reference
// and must last until the body ends.
boost::asio::awaitable<Result<>> service_run_body(RunArgs args, StopChannel& stop, ServiceReports reports) {
    auto driver = resolve_driver_command(args);
    if (!driver) co_return std::unexpected(std::move(driver.error()));
    auto running = co_await run_body(args, std::move(*driver), DriverTimings{});
    if (!running) co_return std::unexpected(std::move(running.error()));
    // run_body returns with the accept loop started on the bound listener.
    if (auto serving = reports.serving ? reports.serving() : Result<>{}; !serving) {
        // The server is already accepting here, so it has to be shut down before the error is
        // returned.
        co_await shutdown_server(std::move(*running));
        co_return serving;
    }
    // StopChannel::wait blocks its thread, so it runs away from the io_context, which goes on
    // serving. Its result is ignored: a closed channel leads to the shutdown too.
    co_await spawn_blocking([&stop] { stop.wait(); });
    if (reports.stopping) reports.stopping();
    co_await shutdown_server(std::move(*running));
    co_return Result<>{};
}

Result<> service_main() {
    // The lambda gathers the early returns into one outcome, so each failure is logged in one
    // place.
    Result<> outcome = [&]() -> Result<> {
        auto args = copy_run_args_slot();
        if (!args) return fail("service arguments");
        auto stop = std::make_shared<StopChannel>();
        {
            std::lock_guard lock(handler_mutex);
            handler_stop = stop;
        }
        // The stopping report returns nothing, so its result is kept here. It counts only if the
        // body itself succeeded.
        Result<> stopping;
        ServiceReports reports{[] { return notify("READY=1"); }, [&stopping] { stopping = notify("STOPPING=1"); }};
        Result<> body = block_on_server_runtime(
            [&](boost::asio::io_context&) { return service_run_body(clone_run_args(*args), *stop, reports); },
            PoolAtEnd::Join);
        if (!body) return body;
        return stopping;
    }();
    if (!outcome) platform_log()->error("service failed: {}", outcome.error().chain());
    return outcome;
}

Result<> start_service_dispatcher(const RunArgs& args) {
    init_logging(args.verbose, args.log_file);
    fill_run_args_slot(args);
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // Checked explicitly because sd_notify does not treat a missing socket as an error. Nothing
    // has been opened yet, so there is nothing to undo.
    if (!socket || !*socket) return std::unexpected(Error("IO error in systemd call", {"NOTIFY_SOCKET is not set"}));

    // O_NONBLOCK keeps the handler from hanging on a full pipe and lets the read loop below end
    // once the pipe is empty. O_CLOEXEC keeps child processes from inheriting the ends.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(systemd_error(errno));
    const int done = ::eventfd(0, EFD_CLOEXEC);
    if (done < 0) return std::unexpected(systemd_error(errno));
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    struct sigaction old_term {}, old_int {};
    ::sigaction(SIGTERM, &action, &old_term);
    ::sigaction(SIGINT, &action, &old_int);

    Result<> outcome;
    std::thread entry([&] {
        outcome = service_main();
        const std::uint64_t one = 1;
        // Wakes the poll below, which has no timeout.
        [[maybe_unused]] auto n = ::write(done, &one, sizeof one);
    });
    for (;;) {
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // A signal interrupts poll itself; its byte is then found on the next round.
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char number = 0;
            // Empties the pipe. The number is not looked at: SIGTERM and SIGINT both become Stop.
            while (::read(signal_pipe[0], &number, 1) == 1) {
                std::lock_guard lock(handler_mutex);
                // systemd stops a unit, and the machine at shutdown, with SIGTERM.
                if (handler_stop) service_control_handler(kControlStop, *handler_stop);
            }
        }
        if (fds[1].revents & POLLIN) break;
    }
    // outcome is written by the other thread without a lock, so it may be read only after the
    // join. The old signal actions come back before the pipe is closed, so the handler cannot
    // write to a closed descriptor.
    entry.join();
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    {
        std::lock_guard lock(handler_mutex);
        if (handler_stop) handler_stop->close();
        handler_stop.reset();
    }
    ::close(done);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    return outcome;
}

}  // namespace tessaline
