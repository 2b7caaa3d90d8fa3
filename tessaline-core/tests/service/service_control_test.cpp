/*
 * Checks how the service code queries, starts, stops and waits for the systemd unit, with scripted
 * answers in place of systemctl. The answers are consumed in call order: the load state on
 * opening, the active state that decides whether a request is needed, the request itself if one is
 * sent, then the polls of the wait. FakeClock lets a wait of thirty seconds finish at once and
 * makes its exact length testable. The last tests cover refusals on opening and the plain yes or
 * no of service_is_running.
 */
#include "service/service_control.hpp"

#include "tests/service/systemctl_answers.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using platform::RecordingServiceManager;
using Answer = RecordingServiceManager::Answer;
using Calls = std::vector<std::vector<std::string>>;

// Complete argument lists, compared word for word. The "--" ends the options, so the unit name
// cannot be read as one.
const std::vector<std::string> kShowLoad{"show", "--property=LoadState", "--", "tessaline.service"};
const std::vector<std::string> kShowActive{"show", "--property=ActiveState", "--", "tessaline.service"};


// A clock that moves only when the code under test sleeps.
struct FakeClock {
    std::chrono::steady_clock::time_point at{};
    std::vector<std::chrono::milliseconds> sleeps;
    // Both functions capture this object, so it must outlive the WaitClock it returns.
    WaitClock clock() {
        return {[this] { return at; }, [this](std::chrono::milliseconds d) {
                    // Keeping each pause apart lets a test tell two waits of 250 ms from one of
                    // 500 ms.
                    sleeps.push_back(d);
                    at += d;
                }};
    }
};

// Several systemd states share one service state: "failed" counts as Stopped, so such a service
// can be started again, and "reloading" counts as Running.
TEST(ParseActiveState, MapsSystemdStatesToServiceStates) {
    struct Case {
        const char* text;
        ServiceState state;
    } cases[] = {{"inactive", ServiceState::Stopped},       {"failed", ServiceState::Stopped},
                 {"activating", ServiceState::StartPending}, {"deactivating", ServiceState::StopPending},
                 {"active", ServiceState::Running},          {"reloading", ServiceState::Running}};
    for (const auto& c : cases) EXPECT_EQ(parse_active_state(c.text), c.state) << c.text;
    // The match is exact. "Active" differs from a known state only in its capital letter and is
    // still an error, as is an empty text.
    for (const char* bad : {"", "maintenance", "Active", "refreshing"}) {
        auto state = parse_active_state(bad);
        ASSERT_FALSE(state) << bad;
        EXPECT_EQ(state.error().message(), "invalid service status value");
    }
}

TEST(WaitForServiceState, PollsEvery250MillisecondsUntilTheTarget) {
    RecordingServiceManager manager;
    // Two pending answers cost two sleeps. The third answer is the target, and the wait returns
    // without sleeping again.
    manager.script({test_support::active_state("activating"), test_support::active_state("activating"), test_support::active_state("active")});
    FakeClock clock;
    ASSERT_TRUE(wait_for_service_state(InstalledService(manager), ServiceState::Running, clock.clock()));
    EXPECT_EQ(manager.calls_, (Calls{kShowActive, kShowActive, kShowActive}));
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250))));
}

TEST(WaitForServiceState, GivesUpAfterThirtySeconds) {
    RecordingServiceManager manager;
    // More answers than the wait can use: 30 s at 250 ms make 120 sleeps, and with the query
    // before the first sleep that is 121 calls.
    std::vector<Answer> stuck(200, test_support::active_state("deactivating"));
    manager.script(stuck);
    FakeClock clock;
    auto waited = wait_for_service_state(InstalledService(manager), ServiceState::Running, clock.clock());
    ASSERT_FALSE(waited);
    // The target is Running while the service is stopping, and the wait still runs to its limit
    // instead of giving up early.
    EXPECT_EQ(waited.error().message(), "the service did not reach Running");
    // The first query at 0 s, one every 250 ms, the last at 30 s.
    EXPECT_EQ(manager.calls_.size(), 121u);
    EXPECT_EQ(clock.at - std::chrono::steady_clock::time_point{}, std::chrono::seconds(30));
}

TEST(WaitForServiceState, AnInvalidStateEndsTheWait) {
    RecordingServiceManager manager;
    // An unknown state is not retried: its own error ends the wait at the second query, in place
    // of the time-out text.
    manager.script({test_support::active_state("activating"), test_support::active_state("maintenance")});
    FakeClock clock;
    auto waited = wait_for_service_state(InstalledService(manager), ServiceState::Running, clock.clock());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "invalid service status value");
}

TEST(StartService, ARunningServiceIsNotStartedAgain) {
    RecordingServiceManager manager;
    // The first "active" tells start_service that no start is needed; the second satisfies the
    // first query of the wait.
    manager.script({test_support::load_state("loaded"), test_support::active_state("active"), test_support::active_state("active")});
    FakeClock clock;
    ASSERT_TRUE(start_service(manager, clock.clock()));
    EXPECT_EQ(manager.calls_, (Calls{kShowLoad, kShowActive, kShowActive}));
}

TEST(StartService, AStoppedServiceIsStartedWithoutBlockingThenAwaited) {
    RecordingServiceManager manager;
    // The third answer belongs to the start request. With --no-block systemctl returns before the
    // service is up, so the polls that follow have to see it reach "active".
    manager.script({test_support::load_state("loaded"), test_support::active_state("inactive"), {0, ""}, test_support::active_state("activating"), test_support::active_state("active")});
    FakeClock clock;
    ASSERT_TRUE(start_service(manager, clock.clock()));
    EXPECT_EQ(manager.calls_, (Calls{kShowLoad, kShowActive, {"start", "--no-block", "--", "tessaline.service"},
                                     kShowActive, kShowActive}));
}

TEST(StartService, AStoppingServiceEndsInTheTimeOut) {
    RecordingServiceManager manager;
    std::vector<Answer> answers{test_support::load_state("loaded")};
    // One load state and 199 times "deactivating". The start is sent only to a service found
    // Stopped, so here the code goes straight to waiting for Running, which never comes.
    answers.resize(200, test_support::active_state("deactivating"));
    manager.script(answers);
    FakeClock clock;
    auto started = start_service(manager, clock.clock());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "the service did not reach Running");
    for (const auto& call : manager.calls_) EXPECT_NE(call.front(), "start");
}

TEST(StartService, AFailedStartIsASystemdCallError) {
    RecordingServiceManager manager;
    // "failed" is read as Stopped, so the start is sent; its exit code 1 then becomes the cause
    // inside the error.
    manager.script({test_support::load_state("loaded"), test_support::active_state("failed"), {1, ""}});
    FakeClock clock;
    auto started = start_service(manager, clock.clock());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Error("IO error in systemd call", {"systemctl start: exit code: 1"}));
}

TEST(StopService, AStoppedServiceSucceedsAtOnce) {
    RecordingServiceManager manager;
    // The second "inactive" answers the wait's first query. Three calls in all leave no room for a
    // stop request.
    manager.script({test_support::load_state("loaded"), test_support::active_state("inactive"), test_support::active_state("inactive")});
    FakeClock clock;
    ASSERT_TRUE(stop_service(manager, clock.clock()));
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(manager.calls_.size(), 3u);
}

TEST(OpenInstalledService, RefusalsName) {
    // A missing unit and missing rights give the same message and differ only in the cause. The
    // row without a manager is refused although its scripted unit is loaded and the caller is
    // root.
    struct Case {
        const char* name;
        bool running;
        bool root;
        const char* load_state;
        ServiceAccess access;
        Error error;
    } cases[] = {
        {"no manager", false, true, "loaded", ServiceAccess::Change, Error("systemd does not run on this computer")},
        {"not installed", true, true, "not-found", ServiceAccess::Query,
         Error("open the Tessaline service (is it installed? from an administrator prompt?)",
               {"unit tessaline.service not found"})},
        {"not root", true, false, "loaded", ServiceAccess::Change,
         Error("open the Tessaline service (is it installed? from an administrator prompt?)", {"Permission denied"})},
    };
    for (const auto& c : cases) {
        RecordingServiceManager manager;
        manager.running_ = c.running;
        manager.privileged_ = c.root;
        // Scripted for each row, even where the refusal does not depend on the load state.
        manager.script({test_support::load_state(c.load_state)});
        auto opened = open_installed_service(manager, c.access);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
    }
}

TEST(ServiceIsRunning, EveryFailureIsFalse) {
    struct Case {
        // The last row fails the load query itself with exit code 4, so no active state is ever
        // asked for.
        std::vector<Answer> answers;
        bool running;
    } cases[] = {
        {{test_support::load_state("loaded"), test_support::active_state("active")}, true},
        {{test_support::load_state("loaded"), test_support::active_state("deactivating")}, true},
        {{test_support::load_state("loaded"), test_support::active_state("inactive")}, false},
        {{test_support::load_state("not-found")}, false},
        {{test_support::load_state("loaded"), test_support::active_state("bogus")}, false},
        {{{4, ""}}, false},
    };
    // A service that is still stopping counts as running. False therefore means either stopped or
    // not known: a missing unit, an unknown state and a failed query all end there.
    for (const auto& c : cases) {
        RecordingServiceManager manager;
        manager.privileged_ = false;  // a query is open to everyone
        manager.script(c.answers);
        EXPECT_EQ(service_is_running(manager), c.running);
    }
}

}  // namespace
}  // namespace tessaline
