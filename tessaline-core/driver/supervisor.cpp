/*
 * Keeps one driver process running until shutdown: each round of the task starts a driver, probes
 * it until something ends the run, stops it if it is still there, and waits before the next round.
 * A restart request is the sending half of a oneshot; it moves from the queue to pending_replies
 * and is answered by the next successful start, or dropped unanswered, which its caller sees as a
 * failure. Status and the job flag go out through watch channels, and the port is published only
 * while the driver counts as running or degraded.
 */
#include "driver/supervisor.hpp"

#include "logging/logging.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <limits>

namespace tessaline {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const Logger& supervisor_log() {
    static const Logger log = log_target("tessaline_core::driver::supervisor");
    return log;
}

enum class EndReason { Exited, Shutdown, RestartRequested, Unhealthy };

// The registry sync compares against 1 and 2 as plain numbers and start_driver_process publishes a
// literal 0, so a change of these values has to be made there too.
constexpr std::uint16_t kStarting = 0, kRunning = 1, kDegraded = 2, kRestarting = 3, kStopped = 4;

long long whole_seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_forever() { co_await sleep_until(Clock::time_point::max()); }

// Takes the next restart request into `taken`; a closed queue never gives
// one. The request is kept where the caller looks after the combined wait,
// not in this wait's result, which is lost when another wait ends first.
asio::awaitable<void> take_restart(QueueReceiver<DriverRestartRequest>& restart,
                                   std::optional<DriverRestartRequest>& taken) {
    auto request = co_await restart.recv();
    // With the queue closed this wait ends only by cancellation, so the dereference below never
    // meets an empty request. Returning instead would end every combined wait at once.
    if (!request) co_await wait_forever();
    taken = std::move(*request);
}

struct RunPhase {
    DriverSupervisor& sup;
    DriverProcess& process;
    ShutdownReceiver& shutdown;
    Clock::time_point run_start = Clock::now();
    std::optional<Clock::time_point> last_healthy{};
    Clock::time_point next_tick = run_start;  // ticks at once
    Clock::duration period = kReadyProbePeriod;

    // One probe; a value when it ends the run.
    asio::awaitable<std::optional<EndReason>> probe() {
        auto answer = co_await sup.probe(process.port());
        bool healthy = false;
        // Without an answer the job flag keeps its last published value; an answer that lacks a
        // boolean "jobActive" publishes false. Only a "status" of exactly "ok" counts as healthy.
        if (answer) {
            bool job_active = false;
            if (answer->is_object()) {
                const auto& object = answer->as_object();
                if (auto it = object.find("jobActive"); it != object.end() && it->second.is_bool())
                    job_active = it->second.as_bool();
                if (auto it = object.find("status"); it != object.end() && it->second.is_string())
                    healthy = it->second.as_string() == "ok";
            }
            sup.job_active.send_replace(job_active);
        }
        const auto now = Clock::now();
        if (healthy) {
            // The first healthy answer switches from the short ready period to the probe interval.
            // Setting the tick to now makes one more probe follow at once, and later ticks count
            // from here.
            if (!last_healthy) {
                supervisor_log()->info("machine driver ready");
                next_tick = now;
                period = sup.timings.probe_interval;
            }
            last_healthy = now;
            sup.status.send_replace(DriverStatus{kRunning, process.port()});
            co_return std::nullopt;
        }
        // Silence is measured from the last healthy answer. With the default timings 19 s changes
        // nothing, 20 s publishes degraded and 60 s ends the run; a healthy answer in between
        // publishes running again.
        if (last_healthy) {
            const auto silent = now - *last_healthy;
            if (silent >= sup.timings.stopped_after) {
                supervisor_log()->error("machine driver stopped answering");
                co_return EndReason::Unhealthy;
            }
            if (silent >= sup.timings.degraded_after) sup.status.send_replace(DriverStatus{kDegraded, process.port()});
            co_return std::nullopt;
        }
        // Until the first healthy answer only this limit applies, and the status stays at
        // starting.
        if (now - run_start >= sup.timings.ready_timeout) {
            supervisor_log()->error("machine driver not ready after {}s", whole_seconds(sup.timings.ready_timeout));
            co_return EndReason::Unhealthy;
        }
        co_return std::nullopt;
    }

    // Every wait below is for a level that stays (the shutdown signal set,
    // the exit kept in the process, the request kept in `taken`), never for
    // an edge taken inside the combined wait: a branch that completes in the
    // same turn as the winner is dropped with whatever it took.
    asio::awaitable<EndReason> run() {
        for (;;) {
            std::optional<DriverRestartRequest> taken;
            auto event = co_await (process.wait() || wait_for_shutdown(shutdown) || take_restart(sup.restart, taken) ||
                                   sleep_until(next_tick));
            // Done before the switch, because a request may have been taken in the same turn in
            // which the exit or the shutdown won, and its reply must survive either way.
            if (taken) sup.pending_replies.push_back(std::move(*taken));
            switch (event.index()) {
                case 0:
                    supervisor_log()->warn("machine driver exited: {}", std::get<0>(event));
                    co_return EndReason::Exited;
                case 1: co_return EndReason::Shutdown;
                case 2: co_return EndReason::RestartRequested;
                default: break;
            }
            // Reached when the tick won: a request or shutdown from the same turn ends the run
            // here, before another probe is sent.
            if (taken) co_return EndReason::RestartRequested;
            if (shutdown_requested(shutdown)) co_return EndReason::Shutdown;
            // ticks missed while the probe ran come at once afterwards
            next_tick += period;
            if (auto end = co_await probe()) co_return *end;
        }
    }
};

// Publishes port 0 before anything else, so that the registry sync stops addressing this driver.
// Closing its standard input asks it to exit; after the grace period it is killed, and the last
// wait has no time limit.
asio::awaitable<void> stop_driver(DriverSupervisor& sup, DriverProcess& process) {
    sup.status.send_replace(DriverStatus{kRestarting, 0});
    process.fire_stop();
    auto ended = co_await (process.wait() || sleep_for(sup.timings.stop_grace));
    if (ended.index() == 0) co_return;
    supervisor_log()->warn("machine driver did not exit in {}s, killing it", whole_seconds(sup.timings.stop_grace));
    process.kill();
    (void)co_await process.wait();
}

}  // namespace

std::chrono::milliseconds driver_backoff(const DriverTimings& timings, std::uint32_t failures) {
    // The first failure doubles nothing, and the limit of 16 keeps the shift in range. With the
    // default base of 2 s and cap of 30 s, failures 1 to 5 give 2, 4, 8, 16 and 30 s, the last cut
    // down from 32.
    const unsigned doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    const auto base = timings.backoff_base.count();
    using Rep = std::chrono::milliseconds::rep;
    const Rep factor = Rep{1} << doublings;
    // Dividing the maximum by the factor finds an overflow before the multiplication could cause
    // it.
    const Rep delay = base > std::numeric_limits<Rep>::max() / factor ? std::numeric_limits<Rep>::max() : base * factor;
    return std::min(std::chrono::milliseconds(delay), timings.backoff_cap);
}

asio::awaitable<void> driver_supervisor_task(DriverSupervisor sup, ShutdownReceiver shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    std::uint32_t failures = 0;
    std::vector<DriverRestartRequest> failed_start_replies;  // dropped when the next attempt begins
    for (;;) {
        const auto attempt = Clock::now();
        auto started = start_driver_process(sup, executor);
        auto replies = std::exchange(sup.pending_replies, {});
        EndReason reason = EndReason::Exited;
        if (!started) {
            supervisor_log()->error("cannot start the machine driver: {}", started.error().message());
            // Kept unsent, these replies leave their callers waiting through the back-off;
            // clearing the vector is what tells them that the start failed.
            failed_start_replies = std::move(replies);
        } else {
            failed_start_replies.clear();
            for (auto& reply : replies) reply.send(std::monostate{});
            replies.clear();
            RunPhase phase{sup, *started, shutdown};
            reason = co_await phase.run();
            // A driver that exited by itself is already reaped, so only the other endings need the
            // stop sequence.
            if (reason != EndReason::Exited) co_await stop_driver(sup, *started);
            started->fire_stop();
            started = std::unexpected(Error());  // the handle goes: a child still there is killed
        }
        if (reason == EndReason::Shutdown || shutdown.get()) break;
        if (reason == EndReason::RestartRequested) {
            supervisor_log()->info("machine driver restarting on request");
            // A requested restart skips the back-off and forgets earlier failures.
            failures = 0;
            failed_start_replies.clear();
            continue;
        }
        const auto elapsed = std::max(Clock::now() - attempt, Clock::duration::zero());
        // A long run resets the count to 1, not 0, since its end is a failure too. With the
        // defaults, runs of 5, 5 and 70 s count 1, 2 and 1 and are followed by delays of 2, 4 and
        // 2 s.
        failures = elapsed >= sup.timings.stable_run ? 1 : (failures == UINT32_MAX ? failures : failures + 1);
        const auto delay = driver_backoff(sup.timings, failures);
        sup.status.send_replace(DriverStatus{kRestarting, 0});
        sup.job_active.send_replace(false);
        supervisor_log()->warn("machine driver restarting in {}s", whole_seconds(delay));
        std::optional<DriverRestartRequest> taken;
        // A restart request cuts the delay short but leaves the failure count, so if the next run
        // is short as well the delay goes on growing.
        auto woke = co_await (sleep_for(delay) || take_restart(sup.restart, taken) || wait_for_shutdown(shutdown));
        if (taken) sup.pending_replies.push_back(std::move(*taken));
        if (woke.index() == 2 || shutdown_requested(shutdown)) break;
        failed_start_replies.clear();
    }
    // Requests still in pending_replies are dropped with `sup` when the task returns, so their
    // callers get an error instead of waiting on.
    failed_start_replies.clear();
    sup.status.send_replace(DriverStatus{kStopped, 0});
    sup.job_active.send_replace(false);
}

// Success means that a process was started, not that it is healthy: the reply is sent before the
// first probe. An error comes either from a closed queue or from a reply dropped unanswered.
asio::awaitable<Result<>> request_driver_restart(QueueSender<DriverRestartRequest> restart) {
    auto [reply, replied] = oneshot<std::monostate>();
    if (!co_await restart.send(std::move(reply))) co_return fail("the driver supervisor has stopped");
    if (!co_await replied.recv()) co_return fail("the driver could not be started");
    co_return Result<>{};
}

}  // namespace tessaline
