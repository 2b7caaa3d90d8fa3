/*
 * Runs the driver supervisor against a scripted driver in real child processes, with time limits
 * set for the tests, and checks start, restart, health and shutdown. A Harness holds the test's
 * ends of the channels: status and job activity come out of the supervisor, restart requests and
 * the shutdown go in. What happened is read from the status channel, the captured log and the
 * journal in which the driver notes its starts. A supervisor case spawns the task, waits for a
 * state, sends the shutdown and joins the task. Backoff, exit texts and the stderr relay are
 * tested without a supervisor.
 */
#include "driver/supervisor.hpp"

#include "http/driver_health.hpp"
#include "platform/child_process.hpp"

#include "../job/store_testing.hpp"
#include "../runtime/run_coro.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace tessaline {
namespace {

using testing::LogCapture;
using testing::run_coro;

const std::string kFakeDriver = std::string(TESSALINE_SOURCE_DIR) + "/tests/e2e/support/fake-driver.mjs";

// What the test driver needs that the build does not make: node on the PATH
// (the supervisor starts "node" by name) and the npm modules its proxy
// imports. Without them the driver never answers and each case would wait out
// the test's whole time limit; empty when all are there.
std::string fake_driver_lacks() {
    bool node = false;
    const char* path = std::getenv("PATH");
    // Takes PATH one entry at a time and stops at the first executable node. When no colon is
    // left, substr(0, npos) is the whole rest and the loop ends after it. An empty entry before a
    // colon leaves the bare name "node", which is looked up in the current folder.
    for (std::string_view rest = path ? path : ""; !node && !rest.empty();) {
        const auto colon = rest.find(':');
        const std::filesystem::path folder(rest.substr(0, colon));
        node = ::access((folder / "node").c_str(), X_OK) == 0;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (!node) return "node is not on the PATH";
    const auto modules = std::filesystem::path(TESSALINE_SOURCE_DIR) / "tests" / "e2e" / "node_modules";
    // Only the folders are looked for; nothing is loaded from them.
    for (const char* module : {"socket.io", "ws"})
        if (!std::filesystem::is_directory(modules / module))
            return fmt::format("the npm module {} is not in {} (scripts/setup installs it)", module, modules.string());
    return {};
}

// Timings scaled down so that each case runs in a moment; whole seconds in
// the log texts stay readable.
DriverTimings scaled() {
    DriverTimings t;
    // Failures in a row wait 20, 40 and 80 ms, then 100 ms each time.
    t.backoff_base = std::chrono::milliseconds(20);
    t.backoff_cap = std::chrono::milliseconds(100);
    // Far longer than a driver lives in the cases that use these timings, so their runs count as
    // short ones and the backoff keeps growing.
    t.stable_run = std::chrono::seconds(60);
    // Limits of 1000 ms appear as "1s" in the log, and a backoff of 20 ms as "0s". The cases look
    // for these texts, so a change here has to be made there too.
    t.ready_timeout = std::chrono::milliseconds(1000);
    t.degraded_after = std::chrono::milliseconds(200);
    t.stopped_after = std::chrono::milliseconds(1000);
    t.probe_interval = std::chrono::milliseconds(50);
    t.stop_grace = std::chrono::milliseconds(1000);
    return t;
}

// For the cases where only the healthy path runs, so no limit is ever waited
// out: long limits, because a loaded machine can take over a second to start
// node, and a driver restarted for being late would add starts the case
// does not expect.
DriverTimings healthy() {
    auto t = scaled();
    t.ready_timeout = t.degraded_after = t.stopped_after = t.stop_grace = std::chrono::seconds(30);
    return t;
}

// Call supervisor() before touching status, job_active or restart: it creates the channels and
// puts the test's ends into these members. A second call would replace them.
struct Harness {
    testing::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    std::string journal = (dir.path() / "journal.jsonl").string();
    std::shared_ptr<DriverChannel> channel = new_machine_event_bus();
    WatchReceiver<DriverStatus> status;
    WatchReceiver<bool> job_active;
    QueueSender<DriverRestartRequest> restart;
    ShutdownSignal shutdown = make_shutdown_signal();
    LogCapture log{"tessaline_core::driver::supervisor"};

    // The environment belongs to the whole process. Two Harness objects alive at once would share
    // one journal, and the first to go would unset the variable for both.
    Harness() { ::setenv("TESSALINE_FAKE_DRIVER_JOURNAL", journal.c_str(), 1); }
    ~Harness() { ::unsetenv("TESSALINE_FAKE_DRIVER_JOURNAL"); }

    DriverSupervisor supervisor(std::vector<std::string> words, DriverTimings timings = scaled(),
                                std::filesystem::path program = "node") {
        auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{0, 0});
        auto [job_tx, job_rx] = watch_channel<bool>(false);
        auto [restart_tx, restart_rx] = bounded_queue<DriverRestartRequest>(4);
        status = std::move(status_rx);
        job_active = std::move(job_rx);
        restart = std::move(restart_tx);
        // {"listen=no"} turns into the script's path, listen=no, quiet. The driver_args and the
        // port follow these on the command line, so the port is the last argument.
        words.insert(words.begin(), kFakeDriver);
        words.push_back("quiet");
        return DriverSupervisor{
            .probe = http::driver_health_probe(),
            .program = std::move(program),
            .command_args = std::move(words),
            .driver_args = {"--config", "c.json"},
            .core_key = std::string(64, 'a'),
            .timings = timings,
            .status = std::move(status_tx),
            .job_active = std::move(job_tx),
            .restart = std::move(restart_rx),
            .channel = channel,
        };
    }

    // The starts the test driver wrote in its journal: argv and pid.
    std::vector<json::Value> starts() const {
        // Reads the file anew on each call, possibly while a driver is writing to it. A line cut
        // short does not parse and is skipped, like an entry without argv. A journal that does not
        // exist yet gives an empty list.
        std::vector<json::Value> found;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
            auto v = json::parse(line);
            if (v && v->is_object() && v->as_object().contains("argv")) found.push_back(*v);
        }
        return found;
    }
    bool logged(std::string_view line) const {
        // Whole lines are compared, so the argument has to include the level, as in "WARN machine
        // driver restarting in 0s".
        auto lines = log.lines();
        return std::ranges::find(lines, std::string(line)) != lines.end();
    }
    std::size_t count(std::string_view line) const {
        auto lines = log.lines();
        return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
    }
};

// Has no time limit of its own, so a condition that never comes true holds the test. The condition
// is taken by value to keep it alive in the coroutine across the sleeps, even when the caller
// passed a temporary.
asio::awaitable<void> until(std::function<bool()> condition) {
    while (!condition()) co_await sleep_for(std::chrono::milliseconds(10));
}

asio::awaitable<DriverStatus> status_becomes(WatchReceiver<DriverStatus>& status, std::uint16_t code) {
    auto got = co_await status.wait_for([code](const DriverStatus& s) { return s.code == code; });
    // 99 stands for a wait that ended without a value; no case waits for that code.
    co_return got.value_or(DriverStatus{99, 0});
}

// Signal 0 sends nothing and only asks whether the pid exists. A child that has exited but was not
// waited for still exists, so a false also shows that the supervisor has reaped it.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t pid_of(const json::Value& start) { return static_cast<pid_t>(start.as_object().at("pid").as_number().as_i64().value_or(-1)); }

TEST(DriverBackoff, DoublesUpToTheCap) {
    DriverTimings t;
    // 2000 ms, doubled for each failure after the first: 4 failures give 2000 * 8 = 16000, and 5
    // would give 32000 but meet the cap of 30000. No failure counts like one, and even UINT32_MAX
    // has to end at the cap.
    const std::pair<std::uint32_t, long long> cases[] = {{0, 2000},  {1, 2000},  {2, 4000},          {3, 8000},
                                                         {4, 16000}, {5, 30000}, {6, 30000},         {17, 30000},
                                                         {40, 30000}, {UINT32_MAX, 30000}};
    for (auto [failures, ms] : cases) EXPECT_EQ(driver_backoff(t, failures).count(), ms) << failures;
    // With the cap out of the way the limit on the power shows: 2000 * 65536 = 131072000 ms.
    t.backoff_cap = std::chrono::milliseconds::max();
    EXPECT_EQ(driver_backoff(t, 17).count(), 2000LL << 16);  // the power stops at 16
    // Half the maximum times 4 does not fit the type, so the result has to stop at the maximum
    // instead of wrapping around.
    t.backoff_base = std::chrono::milliseconds(std::chrono::milliseconds::max().count() / 2);
    EXPECT_EQ(driver_backoff(t, 3), std::chrono::milliseconds::max());  // saturates
}

TEST(ExitStatusText, CodesAndSignals) {
    // These are raw wait statuses: the exit code sits in the second byte (3 << 8 = 768), a signal
    // in the low seven bits, and 0x80 is the core dump flag.
    EXPECT_EQ(platform::exit_status_text(3 << 8), "exit code: 3");
    EXPECT_EQ(platform::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(platform::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(DriverSupervisor, ReadyOnceThenStoppedThroughItsInputAtShutdown) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    auto sup = h.supervisor({"job=true"}, healthy());
    // The lambda is a temporary, but it lives until run_coro has returned, so what the coroutine
    // captured by reference stays valid.
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        auto running = co_await status_becomes(h.status, 1);
        // a few more healthy probes: "running" each time, "ready" once
        for (int i = 0; i < 3; ++i) (void)co_await h.status.changed();
        EXPECT_TRUE(h.job_active.get());
        const auto starts = h.starts();
        EXPECT_EQ(starts.size(), 1u);
        // An EXPECT and an if instead of an ASSERT, whose plain return does not compile inside a
        // coroutine.
        if (!starts.empty()) {
            const auto& argv = starts[0].as_object().at("argv").as_array();
            EXPECT_EQ(argv[argv.size() - 2], json::Value("--port"));
            EXPECT_EQ(argv[argv.size() - 1].as_string(), std::to_string(running.port));
            EXPECT_EQ(argv[argv.size() - 4], json::Value("--config"));
            EXPECT_EQ(starts[0].as_object().at("env").as_object().at("TESSALINE_DRIVER_KEY"), json::Value(std::string(64, 'a')));
            EXPECT_TRUE(h.logged(fmt::format("INFO machine driver started (pid Some({})) on 127.0.0.1:{}",
                                             pid_of(starts[0]), running.port)));
        }
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_EQ(h.status.get().code, 4);
    // It was true while the driver ran, so false here means that the supervisor cleared it on its
    // way out.
    EXPECT_FALSE(h.job_active.get());
    EXPECT_EQ(h.count("INFO machine driver ready"), 1u);
    // The 30s is the stop_grace of healthy(). Without this line in the log the driver ended by
    // itself and was not killed.
    EXPECT_FALSE(h.logged("WARN machine driver did not exit in 30s, killing it"));
    for (const auto& start : h.starts()) EXPECT_FALSE(process_alive(pid_of(start)));
}

TEST(DriverSupervisor, NeverReadyIsRestartedAfterTheBackoff) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    auto sup = h.supervisor({"listen=no"});
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        // A second start needs the first driver to miss its ready limit and the backoff to pass,
        // so both log lines checked below are written by then.
        co_await until([&] { return h.starts().size() >= 2; });
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_TRUE(h.logged("ERROR machine driver not ready after 1s"));
    EXPECT_TRUE(h.logged("WARN machine driver restarting in 0s"));
    for (const auto& start : h.starts()) EXPECT_FALSE(process_alive(pid_of(start)));
}

TEST(DriverSupervisor, DegradedThenStoppedAnswering) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    // Once the driver fails its probes, it counts as degraded after 200 ms and as no longer
    // answering after 1000 ms. The degraded status has to come first and keep the port, as the
    // same process is still there.
    auto sup = h.supervisor({"fail-after=300", "job=yes"});
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        auto running = co_await status_becomes(h.status, 1);
        auto degraded = co_await status_becomes(h.status, 2);
        EXPECT_EQ(degraded.port, running.port);
        co_await until([&] { return h.logged("ERROR machine driver stopped answering"); });
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_FALSE(h.job_active.get());  // "yes" is no boolean
}

TEST(DriverSupervisor, ExitsAreLoggedAndBackedOff) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    auto sup = h.supervisor({"exit-after=0", "exit-code=3"});
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        co_await until([&] { return h.count("WARN machine driver exited: exit code: 3") >= 3; });
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    // three short runs in a row: 20, 40, 80 ms, then the cap of 100 ms
    const auto lines = h.log.lines();
    std::vector<std::string> backoffs;
    for (const auto& l : lines)
        if (l.starts_with("WARN machine driver restarting in")) backoffs.push_back(l);
    // Three exits have two backoffs between them. The shutdown may come before the third is
    // logged, so only two are certain.
    EXPECT_GE(backoffs.size(), 2u);
    // A set drops duplicates, so equal sizes below mean that no port was given out twice.
    std::set<std::uint16_t> ports;
    for (const auto& start : h.starts()) {
        const auto& argv = start.as_object().at("argv").as_array();
        ports.insert(static_cast<std::uint16_t>(std::stoi(argv.back().as_string())));
    }
    EXPECT_EQ(ports.size(), h.starts().size()) << "each start gets a port no earlier driver had";
}

TEST(DriverSupervisor, RestartOnRequestStartsTheNextDriverAtOnce) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    // With the long limits no driver is restarted for being late, so the starts stay at exactly
    // two: the first and the requested one.
    auto sup = h.supervisor({}, healthy());
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        (void)co_await status_becomes(h.status, 1);
        auto restarted = co_await request_driver_restart(h.restart);
        EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error().message());
        if (!restarted) co_return 1;
        // The answer to the request can come before the new process has reached its journal, so
        // the second start has to be waited for. The old process must be gone by then, as the
        // check of its pid shows.
        co_await until([&] { return h.starts().size() == 2; });  // the new driver writes its journal
        EXPECT_TRUE(h.logged("INFO machine driver restarting on request"));
        EXPECT_FALSE(process_alive(pid_of(h.starts()[0])));
        h.shutdown.sender.send(true);
        co_await task.join();
        // The task has ended and nobody reads the queue any more. The request has to come back
        // with an error instead of waiting for an answer.
        auto after = co_await request_driver_restart(h.restart);
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().message(), "the driver supervisor has stopped");
        }
        co_return 0;
    }());
}

// The shutdown comes right after a probe, as the next combined wait begins,
// where a wait that took the shutdown's change could lose it to the tick.
TEST(DriverSupervisor, ADriverThatIgnoresTheEndOfItsInputIsKilled) {
    if (auto lacks = fake_driver_lacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    Harness h;
    // Uses the scaled timings because here the stop grace is really waited out: 1000 ms, then the
    // kill.
    auto sup = h.supervisor({"ignore-stdin-end"});
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        (void)co_await status_becomes(h.status, 1);
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_TRUE(h.logged("WARN machine driver did not exit in 1s, killing it"));
    for (const auto& start : h.starts()) EXPECT_FALSE(process_alive(pid_of(start)));
}

// Needs neither node nor the npm modules, so it has no skip check: the program is a path that does
// not exist.
TEST(DriverSupervisor, AProgramThatCannotStartIsRetried) {
    Harness h;
    auto sup = h.supervisor({}, scaled(), "/nonexistent/tessaline-driver");
    run_coro([&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, "supervisor",
                               driver_supervisor_task(std::move(sup), h.shutdown.receiver));
        // The port is 0 because there is no process that could be reached.
        auto restarting = co_await status_becomes(h.status, 3);
        EXPECT_EQ(restarting.port, 0);
        // a restart request meanwhile learns that the start failed
        auto refused = co_await request_driver_restart(h.restart);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().message(), "the driver could not be started");
        }
        h.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    auto lines = h.log.lines();
    // Only the start of the line is compared, which leaves the rest of the system's error text
    // open.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.starts_with("ERROR cannot start the machine driver: cannot run /nonexistent/tessaline-driver: No such file");
    }));
}

TEST(DriverStderrRelay, LinesAtWarnCappedAndMadeValid) {
    LogCapture driver_log("driver");
    run_coro([&]() -> asio::awaitable<int> {
        int fds[2];
        // With O_CLOEXEC a program started meanwhile does not inherit the write end. A copy left
        // open there would keep the relay from seeing the end of its input.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        auto executor = co_await asio::this_coro::executor;
        auto relay = spawn_task(executor, "relay", driver_stderr_relay_task(asio::posix::stream_descriptor(executor, fds[0])));
        // Gives seven lines: "crlf", "lf", an empty one, the one with the bad byte, the z run in
        // two parts (the full limit, then the 3 left over) and "last", which has no line end and
        // is complete only when the pipe closes.
        std::string text = "crlf\r\nlf\n\nbad \xff byte\n" + std::string(kDriverLineLimit + 3, 'z') + "\nlast";
        asio::posix::stream_descriptor writer(executor, fds[1]);
        // The relay reads on the same executor while this write waits. A blocking write would
        // stand still for good if the text did not fit into the pipe's buffer.
        co_await asio::async_write(writer, asio::buffer(text), asio::use_awaitable);
        // Closing the only write end is what lets the relay finish, so it has to come before the
        // join.
        writer.close();
        co_await relay.join();
        co_return 0;
    }());
    const auto lines = driver_log.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "WARN crlf");
    EXPECT_EQ(lines[1], "WARN lf");
    EXPECT_EQ(lines[2], "WARN ");
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, which is the three bytes ef
    // bf bd.
    EXPECT_EQ(lines[3], "WARN bad \xef\xbf\xbd byte");
    // The 5 is the length of "WARN ", so the limit applies to the driver's text alone.
    EXPECT_EQ(lines[4].size(), 5 + kDriverLineLimit);
    EXPECT_EQ(lines[5], "WARN zzz");
    EXPECT_EQ(lines[6], "WARN last");
}

}  // namespace
}  // namespace tessaline
