/*
 * Runs the update's apply step on a throwaway install and checks what it leaves behind: the
 * result, the current link, the service calls, the log and the recorded failure. The step stops
 * the service, switches the links, starts the service and polls a loopback health server, and it
 * goes back to the old version if the switch, the start or the polling fails. Service calls and
 * health answers come from scripts and time is a counter, so long waits pass at once and request
 * counts are exact. The later tests drive the systemd handler over a recording manager and check
 * who may change a plan file.
 */
#include "service/update_apply.hpp"

#include "tests/service/systemctl_answers.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/update/scripted_server.hpp"
#include "update/settings.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RecordingServiceManager;
using tessaline::testing::LogCapture;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using update::ApplyResult;
using update::Plan;
using ServiceSteps = std::vector<std::string>;

constexpr std::string_view kTarget = "tessaline_core::update::apply";

// A stop and a start that answer from a script (success once it runs out)
// and note each call. Called from the blocking pool.
class ScriptedHandler final : public update::RestartHandler {
public:
    // An entry of {} is a success, std::unexpected a failure with that reason. The first stop is
    // the old core's and the first start the new one's; later entries serve the way back.
    std::vector<std::expected<void, std::string>> stops, starts;

    std::expected<void, std::string> stop(const Plan&) const override { return next("stop", stops, stop_at_); }
    std::expected<void, std::string> start(const Plan&) const override { return next("start", starts, start_at_); }
    ServiceSteps calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::expected<void, std::string> next(const char* name, const std::vector<std::expected<void, std::string>>& script,
                                          std::size_t& at) const {
        // One lock covers both the note and the script position, so the order in calls_ matches
        // the order in which the entries were handed out.
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
        return at < script.size() ? script[at++] : std::expected<void, std::string>();
    }
    // stop and start are const in the interface, so what they record has to be mutable.
    mutable std::mutex mutex_;
    mutable ServiceSteps calls_;
    mutable std::size_t stop_at_ = 0, start_at_ = 0;
};

// What the health server says to each request in turn; the last one again
// once the list has run out.
enum class Says { Healthy, HealthyAgain, Restarted, WrongCase, NoStartedAt, Unavailable, Nothing };

// A good answer needs status 200, the exact version the fixture expects and a startedAt. Each
// other case breaks one of these: Unavailable carries a perfect body, so the 503 alone must fail
// it. HealthyAgain differs from Healthy in its other fields but keeps T1, so it must not pass for
// a restart; T2 must.
update::ScriptedServer::Answer health_answer(Says says) {
    using update::answer;
    switch (says) {
    case Says::Healthy: return {answer(200, "OK", R"({"status":"ok","version":"0.6.1-beta","startedAt":"T1"})")};
    case Says::HealthyAgain: return {answer(200, "OK", R"({"version":"0.6.1-beta","startedAt":"T1","x":1})")};
    case Says::Restarted: return {answer(200, "OK", R"({"version":"0.6.1-beta","startedAt":"T2"})")};
    case Says::WrongCase: return {answer(200, "OK", R"({"version":"0.6.1-BETA","startedAt":"T1"})")};
    case Says::NoStartedAt: return {answer(200, "OK", R"({"version":"0.6.1-beta"})")};
    case Says::Unavailable: return {answer(503, "Service Unavailable", R"({"version":"0.6.1-beta","startedAt":"T1"})")};
    case Says::Nothing: return {};
    }
    return {};
}

class HealthServer {
public:
    explicit HealthServer(std::vector<Says> script)
        : script_(std::move(script)), server_([this](const std::string&) {
              // The script must not be empty, since size() - 1 picks its last entry. With four
              // entries, requests 0 to 3 take one each and request 6 gets entry 3 again.
              auto at = std::min<std::size_t>(requests_++, script_.size() - 1);
              return health_answer(script_[at]);
          }) {}
    std::uint16_t port() const { return server_.port(); }
    std::size_t requests() const { return requests_; }

private:
    // server_ stays the last member: its callback uses script_ and requests_, so it must be built
    // after them and destroyed before them.
    std::vector<Says> script_;
    std::atomic<std::size_t> requests_{0};
    update::ScriptedServer server_;
};

// Time moves only when the step pauses, or when a test's request takes long.
struct VirtualTime {
    std::chrono::steady_clock::time_point now{};
    // Both functions hold a pointer to this object, so it must stay in place for as long as the
    // clock is in use.
    update::ApplyClock clock() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds pause) -> asio::awaitable<void> {
                    // Nothing really sleeps: the pause is added to now and the coroutine goes on
                    // at once.
                    now += pause;
                    co_return;
                }};
    }
};

// An install with two versions, current on the old one.
struct ApplyFixture {
    TempDir dir;
    Plan plan;
    VirtualTime time;
    ScriptedHandler handler;

    ApplyFixture() {
        fs::create_directories(dir / "versions/0.6.0");
        fs::create_directories(dir / "versions/0.6.1");
        fs::create_directory_symlink(dir / "versions/0.6.0", dir / "current");
        plan.from_version = "0.6.0";
        plan.to_version = "0.6.1";
        plan.expected_core_version = "0.6.1-beta";
        // Each entry is the link, its old target and its new one; going back uses the old target.
        plan.switch_.links = {{dir / "current", dir / "versions/0.6.0", dir / "versions/0.6.1"}};
        plan.strategy = update::SystemdStrategy{"tessaline.service"};
        plan.settings_file = dir / "tessaline-update.json";
        // The second value is the time allowed for the first healthy answer, the third how long
        // the core must then stay up. Polls come 1 s apart.
        plan.timings = {1s, 5s, 3s, 1s};
    }

    // The real request over loopback;
    // `extra` is added to the clock while a request is under way.
    update::HealthRequest health(std::function<std::chrono::milliseconds(std::size_t)> extra = {}) {
        // The counter is shared because a std::function may be copied; all copies then go on with
        // the same count. extra gets the number of the request, counted from 0.
        return [this, extra, n = std::make_shared<std::size_t>(0)](std::uint16_t port)
                   -> asio::awaitable<std::optional<json::Value>> {
            auto answer = co_await request_health(port);
            // Added after the answer has come but before the step sees it, so to the step the
            // request itself took that long.
            if (extra) time.now += extra((*n)++);
            co_return answer;
        };
    }

    ApplyResult apply(const HealthServer& server, update::HealthRequest request = {}) {
        // The port is known only once the server is up, so it goes into the plan here and not in
        // the fixture's constructor.
        plan.health_port = server.port();
        if (!request) request = health();
        asio::io_context io;
        std::optional<ApplyResult> result;
        // The coroutine refers to locals of this function; that holds because io.run() returns
        // before they go.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { result = co_await update::apply_plan(plan, handler, request, time.clock()); },
            [](std::exception_ptr failure) {
                // Rethrown here, an exception leaves through io.run() and fails the test instead
                // of being lost.
                if (failure) std::rethrow_exception(failure);
            });
        io.run();
        return result.value();
    }

    fs::path current() const { return fs::read_symlink(dir / "current"); }
    std::vector<update::Failure> failures() const { return update::load_update_settings(plan.settings_file).failed; }
    // now starts at the clock's zero point, so this is the sum of the pauses and extras alone; the
    // real time of the loopback requests does not count.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.now - std::chrono::steady_clock::time_point{});
    }
};

struct WaitCase {
    std::string name;
    std::vector<Says> script;
    update::ApplyTimings timings;
    std::string reason;        // empty: Kept
    std::size_t requests = 0;  // the health requests the step made
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const WaitCase& c) { return out << c.name; }

class HealthWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(HealthWait, KeepsOrGoesBack) {
    const auto& c = GetParam();
    ApplyFixture f;
    f.plan.timings = c.timings;
    HealthServer server(c.script);
    LogCapture log(kTarget);
    auto result = f.apply(server);
    EXPECT_EQ(server.requests(), c.requests);
    if (c.reason.empty()) {
        EXPECT_EQ(result, ApplyResult::kept());
        EXPECT_EQ(f.current(), f.dir / "versions/0.6.1");
        EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start"}));
        EXPECT_FALSE(fs::exists(f.plan.settings_file)) << "nothing is written on success";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO replacing 0.6.0 by 0.6.1", "INFO 0.6.1 is up and stable"}));
        return;
    }
    EXPECT_EQ(result, ApplyResult::reverted(c.reason));
    EXPECT_EQ(f.current(), f.dir / "versions/0.6.0");
    // The old core is stopped and the new one started; on the way back the new one is stopped and
    // the old one started.
    EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start", "stop", "start"}));
    auto failures = f.failures();
    // An assertion that ends the test, since failures[0] is read below.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].version, "0.6.1");
    EXPECT_EQ(failures[0].reason, c.reason);
    // The time is the real one and cannot be foretold, so only the length of its text is compared.
    EXPECT_EQ(failures[0].at.size(), std::string_view("2026-01-01T00:00:00.000Z").size()) << failures[0].at;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO replacing 0.6.0 by 0.6.1", "ERROR " + c.reason + ": going back to 0.6.0"}));
}

// Polls fall at 0 s, 1 s, 2 s and so on. In HealthyAfterPolls the fourth poll, at 3 s, is healthy,
// and 3 s of stability add those at 4, 5 and 6 s: seven. The deadline is checked after a failed
// poll: with 1500ms the poll at 1 s is still early and the one at 2 s the last, so three, and the
// message cuts the limit to 1s. While stable, a changed startedAt ends the wait at once, but other
// bad answers matter only on the last poll. StableForZeroKept shows that a last answer without
// startedAt still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthWait,
    ::testing::Values(
        WaitCase{"HealthyAfterPolls", {Says::Nothing, Says::Unavailable, Says::NoStartedAt, Says::Healthy}, {1s, 60s, 3s, 1s}, "", 7},
        WaitCase{"AVersionDifferingInCaseIsNeverHealthy", {Says::WrongCase}, {1s, 5s, 3s, 1s}, "0.6.1 did not answer within 5s", 6},
        WaitCase{"WithoutStartedAtNeverHealthy", {Says::NoStartedAt}, {1s, 1500ms, 3s, 1s}, "0.6.1 did not answer within 1s", 3},
        WaitCase{"StartedAtChangedEndsTheWaitAtOnce", {Says::Healthy, Says::HealthyAgain, Says::Restarted}, {1s, 5s, 60s, 1s},
                 "0.6.1 restarted on its own", 3},
        WaitCase{"OneFailedPollWhileStableIsKept", {Says::Healthy, Says::Nothing, Says::WrongCase, Says::Unavailable, Says::Healthy},
                 {1s, 5s, 4s, 1s}, "", 5},
        WaitCase{"AFailingLastPollStoppedAnswering", {Says::Healthy, Says::Healthy, Says::Healthy, Says::Nothing}, {1s, 5s, 3s, 1s},
                 "0.6.1 stopped answering", 4},
        WaitCase{"AWrongVersionOnTheLastPollStoppedAnswering", {Says::Healthy, Says::Healthy, Says::WrongCase}, {1s, 5s, 2s, 1s},
                 "0.6.1 stopped answering", 3},
        WaitCase{"StableForZeroRestsOnThePollAfterOnePause", {Says::Healthy, Says::Nothing, Says::Healthy}, {1s, 5s, 0s, 1s},
                 "0.6.1 stopped answering", 2},
        WaitCase{"StableForZeroKept", {Says::Healthy, Says::NoStartedAt}, {1s, 5s, 0s, 1s}, "", 2}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(ApplyPlan, AHealthyAnswerThatComesBackAfterTheDeadlineCounts) {
    ApplyFixture f;
    f.plan.timings = {1s, 2s, 1s, 1s};
    // The poll at 0 s fails and the next starts at 1 s. It takes 10 s and so ends at 11 s, long
    // past the 2 s limit, yet its healthy answer counts. One more pause for the stable second
    // makes 12 s.
    HealthServer server({Says::Unavailable, Says::Healthy});
    // the second request takes 10 s
    auto result = f.apply(server, f.health([](std::size_t n) { return n == 1 ? 10'000ms : 0ms; }));
    EXPECT_EQ(result, ApplyResult::kept());
    EXPECT_EQ(f.elapsed(), 12s);
}

TEST(ApplyPlan, AFailedSwitchStartsTheOldCoreWithoutStoppingTheNewOne) {
    ApplyFixture f;
    write_file(f.dir / "plain", "x");
    // This link would lie beneath a plain file, so neither the switch nor the switch back can
    // place it; both fail with "Not a directory".
    f.plan.switch_.links.push_back({f.dir / "plain" / "link", f.dir / "a", f.dir / "b"});
    HealthServer server({Says::Healthy});
    LogCapture log(kTarget);
    auto result = f.apply(server);
    const std::string reason = "could not switch to 0.6.1: Not a directory";
    EXPECT_EQ(result, ApplyResult::reverted(reason));
    // The one start is the old core's. The new one was never started, so there is nothing to stop,
    // and the failed switch back does not keep the old core from being started.
    EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start"}));
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(f.current(), f.dir / "versions/0.6.0");
    ASSERT_EQ(f.failures().size(), 1u);
    EXPECT_EQ(f.failures()[0].reason, reason);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO replacing 0.6.0 by 0.6.1", "ERROR " + reason + ": going back to 0.6.0",
                                                     "ERROR could not switch back to 0.6.0: Not a directory"}));
}

TEST(ApplyPlan, AFailedStartGoesBackAndEveryRollBackErrorIsOnlyLogged) {
    ApplyFixture f;
    // The first failure is the new core's start, the second the old core's on the way back. The
    // result keeps the first reason; the second is only logged.
    f.handler.starts = {std::unexpected("no unit"), std::unexpected("still no unit")};
    HealthServer server({Says::Healthy});
    LogCapture log(kTarget);
    auto result = f.apply(server);
    EXPECT_EQ(result, ApplyResult::reverted("could not start 0.6.1: no unit"));
    // No stop comes between the two starts, because the new core never came up.
    EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start", "start"}));
    EXPECT_EQ(f.current(), f.dir / "versions/0.6.0");
    EXPECT_EQ(log.lines().back(), "ERROR could not start 0.6.0 again: still no unit");
}

TEST(ApplyPlan, ANewCoreThatWillNotStopIsWarnedAboutAndTheRollBackGoesOn) {
    ApplyFixture f;
    // The old core stops, the new one does not. The health answers lack startedAt, so the step
    // gives up after 5 s and comes to that second stop.
    f.handler.stops = {{}, std::unexpected("stuck")};
    HealthServer server({Says::NoStartedAt});
    LogCapture log(kTarget);
    auto result = f.apply(server);
    EXPECT_EQ(result.kind, ApplyResult::Kind::Reverted);
    EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start", "stop", "start"}));
    EXPECT_EQ(f.current(), f.dir / "versions/0.6.0");
    EXPECT_EQ(log.lines().at(2), "WARN could not stop 0.6.1: stuck");
}

TEST(ApplyPlan, AFailedStopSwitchesNothingAndRecordsTheFailure) {
    ApplyFixture f;
    f.handler.stops = {std::unexpected("the launchd strategy is not supported yet")};
    // Even after a failed stop the step calls start, to make sure the old core runs. When that
    // fails too, it is a warning and leaves the result as it was.
    f.handler.starts = {std::unexpected("the launchd strategy is not supported yet")};
    HealthServer server({Says::Healthy});
    LogCapture log(kTarget);
    auto result = f.apply(server);
    const std::string reason = "could not stop the running core: the launchd strategy is not supported yet";
    EXPECT_EQ(result, ApplyResult::not_switched(reason));
    EXPECT_EQ(f.handler.calls(), (ServiceSteps{"stop", "start"}));
    EXPECT_EQ(f.current(), f.dir / "versions/0.6.0");
    EXPECT_EQ(server.requests(), 0u);
    ASSERT_EQ(f.failures().size(), 1u);
    EXPECT_EQ(f.failures()[0].reason, reason);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO replacing 0.6.0 by 0.6.1", "ERROR " + reason,
                               "WARN could not make sure the old core runs: the launchd strategy is not supported yet"}));
}

TEST(ApplyPlan, AnUnwritableSettingsFileIsLoggedAndTheAnswerStays) {
    ApplyFixture f;
    write_file(f.dir / "plain", "x");
    // A path beneath a plain file cannot be written, even by root, whom file permissions would not
    // hold back.
    f.plan.settings_file = f.dir / "plain" / "tessaline-update.json";
    f.handler.stops = {std::unexpected("boom")};
    HealthServer server({Says::Healthy});
    LogCapture log(kTarget);
    auto result = f.apply(server);
    EXPECT_EQ(result, ApplyResult::not_switched("could not stop the running core: boom"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("ERROR could not record the failure in " + f.plan.settings_file.string() + ": "))
        << lines[2];

    // The same on the other path that records a failure: after a roll back the result must also
    // stay as it is.
    ApplyFixture g;
    write_file(g.dir / "plain", "x");
    g.plan.settings_file = g.dir / "plain" / "tessaline-update.json";
    HealthServer silent({Says::Nothing});
    g.plan.timings = {1s, 1s, 1s, 1s};
    EXPECT_EQ(g.apply(silent), ApplyResult::reverted("0.6.1 did not answer within 1s"));
}

// The systemd handler over the recording service manager.
using Answer = RecordingServiceManager::Answer;

// The systemd handler waits by a plain call, not a coroutine, so it needs a clock of its own kind.
// The clock points at this object, which must outlive the handler.
struct FakeWait {
    std::chrono::steady_clock::time_point at{};
    WaitClock clock() {
        return {[this] { return at; }, [this](std::chrono::milliseconds d) { at += d; }};
    }
};

TEST(SystemdRestartHandler, StopsAndStartsThePlansUnitAfterTheSeparator) {
    RecordingServiceManager manager;
    FakeWait wait;
    SystemdRestartHandler handler(manager, wait.clock());
    Plan plan;
    plan.strategy = update::SystemdStrategy{"tessaline-test@1.service"};
    // Answers in the order of the calls: load state, active state, the stop itself, then the state
    // polled until it is inactive.
    manager.script({test_support::load_state("loaded"), test_support::active_state("active"), {0, ""}, test_support::active_state("inactive")});
    ASSERT_TRUE(handler.stop(plan));
    using Call = std::vector<std::string>;
    EXPECT_EQ(manager.calls_.at(0), (Call{"show", "--property=LoadState", "--", "tessaline-test@1.service"}));
    // With --no-block systemctl returns before the unit has stopped, so the handler has to poll
    // for the end itself. The -- keeps a unit name from being read as an option.
    EXPECT_EQ(manager.calls_.at(2), (Call{"stop", "--no-block", "--", "tessaline-test@1.service"}));
    RecordingServiceManager starting;
    starting.script({test_support::load_state("loaded"), test_support::active_state("inactive"), {0, ""}, test_support::active_state("active")});
    ASSERT_TRUE(SystemdRestartHandler(starting, wait.clock()).start(plan));
    EXPECT_EQ(starting.calls_.at(2), (Call{"start", "--no-block", "--", "tessaline-test@1.service"}));
}

TEST(SystemdRestartHandler, StopWaitsTheStopWithinAndStartThirtySeconds) {
    RecordingServiceManager manager;
    FakeWait wait;
    SystemdRestartHandler handler(manager, wait.clock());
    Plan plan;
    plan.strategy = update::SystemdStrategy{"tessaline.service"};
    plan.timings.stop_within = 2s;
    std::vector<Answer> stuck = {test_support::load_state("loaded"), test_support::active_state("active"), {0, ""}};
    // Fills the script up to 300 answers with the same state, so that the time limit ends the wait
    // and not the end of the script.
    stuck.resize(300, test_support::active_state("deactivating"));
    manager.script(stuck);
    EXPECT_EQ(handler.stop(plan), std::unexpected(std::string("the service did not reach Stopped")));
    EXPECT_EQ(wait.at - std::chrono::steady_clock::time_point{}, 2s);

    wait.at = {};
    RecordingServiceManager starting;
    stuck = {test_support::load_state("loaded"), test_support::active_state("inactive"), {0, ""}};
    stuck.resize(300, test_support::active_state("activating"));
    starting.script(stuck);
    EXPECT_EQ(SystemdRestartHandler(starting, wait.clock()).start(plan), std::unexpected(std::string("the service did not reach Running")));
    // The start keeps its own 30 s, although the plan's stop_within is still 2 s.
    EXPECT_EQ(wait.at - std::chrono::steady_clock::time_point{}, 30s);
}

TEST(SystemdRestartHandler, RefusesOtherKindsAndUnitsThatAreNoServiceName) {
    RecordingServiceManager manager;
    SystemdRestartHandler handler(manager);
    // --now.service has the right ending but begins with a dash like an option; tessaline.socket
    // is a real kind of unit, but not a service.
    struct Case {
        update::Strategy strategy;
        std::string error;
    } cases[] = {
        {update::LaunchdStrategy{"x"}, "the launchd strategy is not supported yet"},
        {update::MacAppStrategy{"/A.app", {}}, "the mac-app strategy is not supported yet"},
        {update::WindowsTaskStrategy{"Update"}, "the windows-task strategy is not supported yet"},
        {update::SystemdStrategy{"--now.service"}, "--now.service is not a service unit"},
        {update::SystemdStrategy{"tessaline.socket"}, "tessaline.socket is not a service unit"},
    };
    for (const auto& c : cases) {
        Plan plan;
        plan.strategy = c.strategy;
        EXPECT_EQ(handler.stop(plan), std::unexpected(c.error));
        EXPECT_EQ(handler.start(plan), std::unexpected(c.error));
    }
    // Each refusal must come before the first systemctl call.
    EXPECT_TRUE(manager.calls_.empty());
}

TEST(SystemdRestartHandler, UnitNames) {
    // The doubled backslash is C++ spelling: the name holds \x2d, the way systemd writes an
    // escaped dash.
    for (const char* good : {"tessaline.service", "a.service", "getty@tty1.service", "x-y_z:1\\x2d.service"})
        EXPECT_TRUE(is_service_unit_name(good)) << good;
    // The ending alone is not enough: something must stand before it, not beginning with a dash,
    // and nothing may follow it, not even a blank or a newline. A slash is refused too, so a name
    // cannot be a path.
    for (const char* bad : {"", ".service", "-tessaline.service", "tessaline", "tessaline.service ", "a b.service",
                            "../x.service", "tessaline.timer", "tessaline.service\n"})
        EXPECT_FALSE(is_service_unit_name(bad)) << bad;
}

TEST(CheckPlanOwnership, AsRootOnlyAPlanNoOneElseCanChangeIsFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as others";
    TempDir dir;
    const auto folder = dir / "update";
    const auto plan = folder / "plan.json";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    write_file(plan, "{}");
    fs::permissions(plan, fs::perms(0644));
    EXPECT_TRUE(check_plan_ownership(plan));

    // Each case spoils one thing, and named is the path the error must blame. The folder counts as
    // well as the plan, since whoever may write to a folder can replace the files in it.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        fs::path named;
    } cases[] = {
        {"group-writable plan", [&] { fs::permissions(plan, fs::perms(0664)); }, plan},
        {"world-writable plan", [&] { fs::permissions(plan, fs::perms(0646)); }, plan},
        {"plan of another user", [&] { ASSERT_EQ(::chown(plan.c_str(), 1000, 0), 0); }, plan},
        {"group-writable folder", [&] { fs::permissions(folder, fs::perms(0775)); }, folder},
        {"folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0); }, folder},
    };
    for (const auto& c : cases) {
        c.spoil();
        auto checked = check_plan_ownership(plan);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.named.string() + " may be changed by other users") << c.name;
        // Puts owner and mode back after each case, so that the next one fails for its own reason
        // alone.
        ASSERT_EQ(::chown(plan.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        fs::permissions(plan, fs::perms(0644));
        fs::permissions(folder, fs::perms(0755));
    }
    // a link is judged by what it leads to
    fs::create_symlink(plan, dir / "link.json");
    // The folder that holds the link is now open to all, while the plan and its own folder are as
    // they should be; the check must still pass.
    fs::permissions(dir.path(), fs::perms(0777));
    EXPECT_TRUE(check_plan_ownership(dir / "link.json"));
    fs::permissions(dir.path(), fs::perms(0700));
}

}  // namespace
}  // namespace tessaline
