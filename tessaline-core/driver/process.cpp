/*
 * Starts the machine driver as a child process and gives back a handle that can wait for it, ask
 * it to stop or kill it. A start picks a port, launches the child, relays its standard error to
 * the log and attaches its other two pipes to a channel session, whose stop signal the handle
 * keeps. The exit status is stored once, and wait(), kill() and the destructor look at it first,
 * because a reaped pid may belong to another process.
 */
#include "driver/supervisor.hpp"

#include "build_version.hpp"
#include "logging/logging.hpp"
#include "platform/child_process.hpp"
#include "utf8_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/wait.h>

namespace tessaline {

namespace {

const Logger& process_log() {
    static const Logger log = log_target("tessaline_core::driver::supervisor");
    return log;
}

// A loopback port the system assigns, released at once for the driver to bind.
Result<std::uint16_t> free_loopback_port(const asio::any_io_executor& executor) {
    boost::system::error_code error;
    asio::ip::tcp::resolver resolver(executor);
    auto results = resolver.resolve("127.0.0.1", "0", asio::ip::resolver_base::numeric_host, error);
    if (error) return fail(error.message());
    if (results.empty()) return fail("could not resolve to any addresses");
    // Holds the most recent failure, so when no entry yields a port the caller gets the reason of
    // the last one tried.
    boost::system::error_code last;
    for (const auto& entry : results) {
        asio::ip::tcp::acceptor acceptor(executor);
        acceptor.open(entry.endpoint().protocol(), last);
        if (last) continue;
        acceptor.bind(entry.endpoint(), last);
        if (last) continue;
        auto port = acceptor.local_endpoint(last).port();
        if (last) continue;
        return port;
    }
    return fail(last.message());
}

// A port that no earlier driver of this run was told: whoever keys on the
// driver's port must see a restarted driver as a new one.
Result<std::uint16_t> fresh_driver_port(const std::set<std::uint16_t>& used, const asio::any_io_executor& executor) {
    constexpr int kTries = 16;
    Result<std::uint16_t> port = fail("no port");
    for (int i = 0; i < kTries; ++i) {
        port = free_loopback_port(executor);
        // An error returns at once; only a port that was already used is worth another try.
        if (!port || !used.contains(*port)) return port;
    }
    return port;  // the system keeps handing out used ports: take the last
}

}  // namespace

// Does nothing once the status is known, and reaps a child that has just exited. Otherwise it
// kills the group and blocks the thread in waitpid until the child is gone, so no zombie stays
// behind; EINTR repeats the wait.
DriverProcess::Child::~Child() {
    if (exit_status || pid <= 0) return;
    if (auto status = platform::try_reap_child(pid)) return;
    platform::kill_child_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

DriverProcess::DriverProcess(pid_t pid, std::uint16_t port, DriverStopSignal stop)
    : child_(std::make_unique<Child>(pid)), port_(port), stop_(std::move(stop)) {}

DriverProcess::~DriverProcess() = default;

asio::awaitable<std::string> DriverProcess::wait() {
    // The exit is looked for at a short period: a cancellable sleep, so the
    // wait combines with the supervisor's other waits and ends with them.
    while (!child_->exit_status) {
        if (auto status = platform::try_reap_child(child_->pid)) {
            // Nothing suspends between the reap and this store, so a cancelled wait cannot lose
            // the status, and a later wait() returns it without reaping again.
            child_->exit_status = *status;
            break;
        }
        co_await sleep_for(kExitPollPeriod);
    }
    co_return platform::exit_status_text(*child_->exit_status);
}

void DriverProcess::fire_stop() {
    if (stop_) stop_.send(std::monostate{});
}

void DriverProcess::kill() {
    if (child_ && !child_->exit_status) platform::kill_child_group(child_->pid);
}

Result<DriverProcess> start_driver_process(DriverSupervisor& supervisor, const asio::any_io_executor& executor) {
    auto port = fresh_driver_port(supervisor.used_ports, executor);
    if (!port) return std::unexpected(std::move(port.error()));

    platform::ChildCommand command;
    command.program = supervisor.program;
    command.args = supervisor.command_args;
    command.args.insert(command.args.end(), supervisor.driver_args.begin(), supervisor.driver_args.end());
    command.args.push_back("--port");
    command.args.push_back(std::to_string(*port));
    command.environment = {{"TESSALINE_DRIVER_KEY", supervisor.core_key},
                           {"TESSALINE_SERVER_VERSION", std::string(kVersion)},
                           {"FORCE_COLOR", "0"}};

    auto child = platform::start_child(command);
    if (!child) return std::unexpected(std::move(child.error()));
    // Recorded only after the child has started, so a failed start does not use up its port.
    supervisor.used_ports.insert(*port);

    // The stream descriptors built here and below take over the child's pipe ends and close them
    // when they are dropped.
    spawn_task(executor, "driver stderr relay",
               driver_stderr_relay_task(asio::posix::stream_descriptor(executor, child->stderr_fd)));
    auto attached = attach_driver_session(supervisor.channel, DriverPipe(executor, child->stdin_fd),
                                          DriverPipe(executor, child->stdout_fd));
    DriverProcess process(child->pid, *port, std::move(attached.stop));
    // Code 0 is the supervisor's kStarting. The port stays 0 here and is published with the first
    // healthy probe.
    supervisor.status.send_replace(DriverStatus{0, 0});
    process_log()->info("machine driver started (pid Some({})) on 127.0.0.1:{}", child->pid, *port);
    return process;
}

asio::awaitable<void> driver_stderr_relay_task(asio::posix::stream_descriptor stderr_pipe) {
    co_await read_driver_lines(stderr_pipe, [](std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Invalid UTF-8 is logged in its repaired form here, not replaced by a placeholder as on
        // the standard output.
        driver_log()->warn("{}", to_valid_utf8(line));
    });
}

}  // namespace tessaline
