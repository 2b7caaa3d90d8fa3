#pragma once
// Driver mode's machine driver: one task owns the child process for the whole
// run. It starts it (a free loopback port, the command line and environment,
// piped streams, a new session on the channel), probes its health, publishes
// its status and job-active flag, stops it through its standard input and
// starts it again after a back-off that grows with short runs.

#include "driver/channel/session.hpp"
#include "error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <tessaline/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaline {

// The supervisor's timings; every entry passes the defaults.
struct DriverTimings {
    std::chrono::milliseconds backoff_base{2000};
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds stable_run{60000};
    std::chrono::milliseconds ready_timeout{45000};
    std::chrono::milliseconds degraded_after{20000};
    std::chrono::milliseconds stopped_after{60000};
    std::chrono::milliseconds probe_interval{2000};
    std::chrono::milliseconds stop_grace{5000};
};

// The probe period before the first healthy answer of a run.
inline constexpr std::chrono::milliseconds kReadyProbePeriod{250};
// One probe's whole exchange, and the most of its body that is read.
inline constexpr std::chrono::milliseconds kProbeDeadline{1500};
inline constexpr std::size_t kProbeBodyLimit = 1024 * 1024;
// How often a running driver is looked at for its exit.
inline constexpr std::chrono::milliseconds kExitPollPeriod{20};

// GET /api/health on the driver's port: the JSON document of a usable answer
// (2xx in time, JSON body), or none.
using HealthProbe = std::function<asio::awaitable<std::optional<json::Value>>(std::uint16_t port)>;

// What the supervisor task is given, and then owns; set up by name
// (`.probe = …`). The members with `{}` are the task's own bookkeeping and
// start empty.
struct DriverSupervisor {
    HealthProbe probe;
    std::filesystem::path program;
    std::vector<std::string> command_args;  // the driver command's own words
    std::vector<std::string> driver_args;   // the run's driver arguments
    std::string core_key;                   // never logged
    DriverTimings timings;
    std::vector<DriverRestartRequest> pending_replies{};  // restart requests, answered at the next start
    WatchSender<DriverStatus> status;
    WatchSender<bool> job_active;
    QueueReceiver<DriverRestartRequest> restart;
    std::shared_ptr<DriverChannel> channel;
    // Ports earlier drivers of this run were told; a new driver gets another.
    std::set<std::uint16_t> used_ports{};
};

// One running child, its port and its session's stop signal. Dropped while
// the child runs, it kills the child's process group and reaps it.
class DriverProcess {
public:
    DriverProcess(pid_t pid, std::uint16_t port, DriverStopSignal stop);
    DriverProcess(DriverProcess&&) noexcept = default;
    DriverProcess& operator=(DriverProcess&&) noexcept = default;
    ~DriverProcess();

    pid_t pid() const { return child_ ? child_->pid : -1; }
    std::uint16_t port() const { return port_; }
    // Waits for the child's exit: its status text ("exit code: 0").
    asio::awaitable<std::string> wait();
    bool exited() const { return child_ && child_->exit_status.has_value(); }
    void fire_stop();
    void kill();

private:
    struct Child {
        explicit Child(pid_t p) : pid(p) {}
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        pid_t pid = -1;
        std::optional<int> exit_status;
        ~Child();
    };
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    DriverStopSignal stop_;
};

// The steps of a start in order; the error is the caller's to log.
Result<DriverProcess> start_driver_process(DriverSupervisor& supervisor, const asio::any_io_executor& executor);

asio::awaitable<void> driver_stderr_relay_task(asio::posix::stream_descriptor stderr_pipe);

// base × 2^min(failures − 1, 16), saturating, at most the cap.
std::chrono::milliseconds driver_backoff(const DriverTimings& timings, std::uint32_t failures);

asio::awaitable<void> driver_supervisor_task(DriverSupervisor supervisor, ShutdownReceiver shutdown);

// Asks for a restart and waits until the next driver process has started.
asio::awaitable<Result<>> request_driver_restart(QueueSender<DriverRestartRequest> restart);

}  // namespace tessaline
