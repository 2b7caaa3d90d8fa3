/*
 * Runs the service loop on a core that records its calls, and checks the order of the steps:
 * messages one by one, the after-wake steps behind each, and what a shutdown does with the inbox,
 * the machine, the port and the final work. Loop owns the core, the channel ends and the options,
 * and each test joins the task before its Loop goes away. Comparing the whole list of calls
 * catches extra steps as well as missing ones. The last test turns to the publisher and checks
 * that its readers are woken only by a value that differs.
 */
#include "native/service/service_loop.hpp"
#include "tessaline/testing/recording_link.hpp"
#include "tests/runtime/run_coro.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tessaline::native {
namespace {

using namespace std::chrono_literals;
using tessaline::testing::RecordingLink;
using tessaline::testing::run_coro;

// Records what the loop asks of the service state, in order.
class FakeCore final : public ServiceCore {
public:
    void handle_service_message(ServiceMessage message) override {
        std::lock_guard lock(mutex);
        // Tests post only SocketGone, with the socket id serving as a label; any other kind would
        // throw here.
        const auto& id = std::get<message::SocketGone>(message).socket_id;
        calls.push_back("message " + id);
        // Plays the end of the port: once the link is gone, open_link returns nothing.
        if (id == "port ended") link.reset();
    }
    void after_wake() override {
        std::lock_guard lock(mutex);
        calls.push_back("after");
        ++wakes;
    }
    // False means there is nothing to stop, and the loop then closes the port itself. Only a real
    // stop is recorded, so "stop" in the list proves that the loop took the other path.
    bool stop_machine() override {
        if (!stops_machine || !link) return false;
        std::lock_guard lock(mutex);
        calls.push_back("stop");
        return true;
    }
    std::optional<OpenLink> open_link() override {
        // The caller gets a borrowed pointer; the core stays the owner of the link.
        if (!link) return std::nullopt;
        return OpenLink{"/dev/ttyUSB0", link.get()};
    }
    void apply_late(ServiceMessage message) override {
        std::lock_guard lock(mutex);
        calls.push_back("late " + std::get<message::SocketGone>(message).socket_id);
    }
    std::move_only_function<void()> final_work() override {
        // An empty function says there is no final work.
        if (!has_final_work) return {};
        return [this] {
            std::lock_guard lock(mutex);
            calls.push_back("final");
        };
    }
    // Returns a copy made under the lock, so a test can look at it while the loop is still
    // recording.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    // Atomic because the tests poll it without taking the mutex.
    std::atomic<int> wakes{0};
    std::unique_ptr<RecordingLink> link;
    bool has_final_work = false;
    bool stops_machine = false;  // a machine to stop at shutdown, as a running one is
};

struct Loop {
    FakeCore core;
    ServiceInbox inbox;
    ServiceInboxReceiver receiver;
    ShutdownSignal shutdown = make_shutdown_signal();
    ServiceLoopOptions options;

    Loop() {
        auto [sender, received] = service_inbox();
        inbox = std::move(sender);
        receiver = std::move(received);
        options.tick = 1h;  // only the first tick, at once, unless a test wants more
    }
    void post(std::string id) { send_to_service(inbox, message::SocketGone{std::move(id)}); }
    // Moves the receiver into the task, so a Loop can be started only once.
    TaskHandle start(const asio::any_io_executor& executor) {
        return spawn_task(executor, "service", native_service_task(core, std::move(receiver), shutdown.receiver, options));
    }
    // Sleeping between checks gives the loop its turn to run. There is no time limit: a condition
    // that never comes true hangs the test. The function is taken by value so that it lives in the
    // coroutine frame across the sleeps.
    asio::awaitable<void> until(std::function<bool()> done) {
        while (!done()) co_await sleep_for(1ms);
    }
    // Runs the loop until it has woken `wakes` times, then stops it with `stop`.
    void run(int wakes, std::function<void()> stop) {
        run_coro([&]() -> asio::awaitable<int> {
            auto task = start(co_await asio::this_coro::executor);
            co_await until([&] { return core.wakes >= wakes; });
            stop();
            co_await task.join();
            co_return 0;
        }());
    }
    void run(int wakes) {
        run(wakes, [this] { shutdown.sender.send(true); });
    }
};

TEST(ServiceLoop, TheAfterWakeStepsRunAtStartWithoutAMessage) {
    Loop loop;
    loop.run(1);
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"after"}));
}

// Messages a and b give the first two wakes. The first tick gives the third, seen as a second
// "after" in a row, and c gives the fourth. Posting c only after three wakes fixes its place
// behind the tick.
TEST(ServiceLoop, EveryMessageIsAppliedInOrderAndFollowedByTheAfterWakeSteps) {
    Loop loop;
    loop.options.first_branch = [] { return 0u; };  // messages before the tick
    loop.post("a");
    loop.post("b");
    run_coro([&]() -> asio::awaitable<int> {
        auto task = loop.start(co_await asio::this_coro::executor);
        co_await loop.until([&] { return loop.core.wakes >= 3; });
        loop.post("c");
        co_await loop.until([&] { return loop.core.wakes >= 4; });
        loop.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"message a", "after", "message b", "after", "after",
                                                            "message c", "after"}));
}

TEST(ServiceLoop, ABusyInboxCannotHoldOffTheShutdown) {
    Loop loop;
    // With 2 the shutdown, already sent before the start, is noticed ahead of the waiting
    // messages. All 100 then go to apply_late, and neither a normal message nor an after-wake step
    // is recorded.
    loop.options.first_branch = [] { return 2u; };
    for (int i = 0; i < 100; ++i) loop.post(std::to_string(i));
    loop.shutdown.sender.send(true);
    run_coro([&]() -> asio::awaitable<int> {
        co_await loop.start(co_await asio::this_coro::executor).join();
        co_return 0;
    }());
    auto calls = loop.core.taken();
    EXPECT_EQ(calls.size(), 100u);
    EXPECT_TRUE(std::ranges::all_of(calls, [](const std::string& call) { return call.starts_with("late "); }));
}

TEST(ServiceLoop, AtShutdownWhatIsLeftInTheInboxGoesLateAndTheFinalWorkRunsAfterTheClose) {
    Loop loop;
    loop.options.first_branch = [] { return 2u; };
    // stops_machine stays false, so the shutdown takes the path that closes the port directly. The
    // core keeps the link, which is why its record can still be read after the join.
    loop.core.link = std::make_unique<RecordingLink>();
    loop.core.has_final_work = true;
    loop.post("a");
    loop.post("b");
    loop.shutdown.sender.send(true);
    run_coro([&]() -> asio::awaitable<int> {
        co_await loop.start(co_await asio::this_coro::executor).join();
        co_return 0;
    }());
    EXPECT_EQ(loop.core.link->record().closes, 1);
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"late a", "late b", "final"}));
}

TEST(ServiceLoop, TheTickComesAgainWhileMessagesWait) {
    Loop loop;
    loop.options.tick = 1ms;
    std::atomic<int> turn{0};
    // Alternates between 0 and 1, so the inbox and the tick take turns at being looked at first.
    loop.options.first_branch = [&] { return static_cast<unsigned>(turn++ % 2); };
    for (int i = 0; i < 50; ++i) loop.post(std::to_string(i));
    // Each message accounts for one wake, so 120 wakes with 50 messages include at least 70 ticks.
    loop.run(120);
    auto calls = loop.core.taken();
    // Ticks were served between messages, not only after the inbox ran dry.
    auto first_tick = std::adjacent_find(calls.begin(), calls.end(),
                                         [](const auto& a, const auto& b) { return a == "after" && b == "after"; });
    // The base of the reverse iterator points just past message 49. Were that message missing, it
    // would be the beginning of the list and the comparison below would fail, as it would if no
    // tick pair were found.
    auto last_message = std::find(calls.rbegin(), calls.rend(), "message 49").base();
    EXPECT_LT(first_tick, last_message);
}

TEST(ServiceLoop, ShutdownClosesTheOpenPortAndWaitsForItsThread) {
    Loop loop;
    loop.core.link = std::make_unique<RecordingLink>();
    loop.run(1);
    EXPECT_EQ(loop.core.link->record().closes, 1);
    EXPECT_EQ(loop.core.link->record().waited, 3000ms);
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"after"}));  // nothing runs after the shutdown
}

TEST(ServiceLoop, AMachineBeingStoppedForTheEndIsServedUntilItsPortHasEnded) {
    Loop loop;
    loop.core.link = std::make_unique<RecordingLink>();
    loop.core.stops_machine = true;
    run_coro([&]() -> asio::awaitable<int> {
        auto task = loop.start(co_await asio::this_coro::executor);
        co_await loop.until([&] { return loop.core.wakes >= 1; });
        loop.shutdown.sender.send(true);
        // Waits for "after" and "stop", so the messages below are posted only once the stop has
        // begun.
        co_await loop.until([&] { return loop.core.taken().size() >= 2; });
        loop.post("report");
        loop.post("port ended");
        loop.post("too late");
        co_await task.join();
        co_return 0;
    }());
    // No close of its own: the link ended itself once the machine stood.
    EXPECT_FALSE(loop.core.link);
    // While the machine is stopping, messages are still handled normally with their after-wake
    // steps. The one that removes the link ends this phase, and whatever is behind it in the inbox
    // goes late.
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"after", "stop", "message report", "after",
                                                           "message port ended", "after", "late too late"}));
}

// Nothing ever reports the port as ended, so only the 20 ms limit can end the wait; the loop then
// closes the link itself, once.
TEST(ServiceLoop, AMachineThatTakesTooLongToStopHasItsPortClosedWhenTheStopWaitIsOver) {
    Loop loop;
    loop.core.link = std::make_unique<RecordingLink>();
    loop.core.stops_machine = true;
    loop.options.stop_wait = 20ms;
    loop.run(1);
    EXPECT_EQ(loop.core.link->record().closes, 1);
    EXPECT_EQ(loop.core.taken(), (std::vector<std::string>{"after", "stop"}));
}

TEST(ServiceLoop, TheSignalsSenderGoingAwayStopsTheService) {
    Loop loop;
    // The sender is closed without sending a value. The join inside run is the real check, since
    // it returns only if the loop takes the closed signal as a shutdown.
    loop.run(1, [&] { loop.shutdown.sender.close(); });
    SUCCEED();
}

TEST(ServicePublisher, ReadersWakeOnlyOnARealChange) {
    ServicePublisher publisher;
    auto [inbox, receiver] = service_inbox();
    auto handle = publisher.handle(inbox);
    json::Object summary;
    summary["jobActive"] = false;
    publisher.publish_summary(summary);
    EXPECT_TRUE(handle.state_summary.has_changed());
    // Marks the value as seen, so the next has_changed speaks only about what is published after
    // this.
    handle.state_summary.get_and_update();
    publisher.publish_summary(summary);
    EXPECT_FALSE(handle.state_summary.has_changed());
    summary["jobActive"] = true;
    publisher.publish_summary(summary);
    EXPECT_TRUE(handle.state_summary.has_changed());
    handle.state_summary.get_and_update();
    // Numbers are compared by what they say, not by how they were made.
    summary["lastManualActivityAt"] = json::Value(1.0);
    publisher.publish_summary(summary);
    handle.state_summary.get_and_update();
    summary["lastManualActivityAt"] = json::Value(std::int64_t{1});
    publisher.publish_summary(summary);
    EXPECT_FALSE(handle.state_summary.has_changed());

    // Empty is already the starting value of the open port, so publishing it changes nothing.
    publisher.publish_open_port(std::nullopt);
    EXPECT_FALSE(handle.open_port.has_changed());
    publisher.publish_open_port(std::string("COM3"));
    EXPECT_EQ(handle.open_port.get_and_update(), std::optional<std::string>("COM3"));
    publisher.publish_open_port(std::string("COM3"));
    EXPECT_FALSE(handle.open_port.has_changed());

    int builds = 0;
    // Passed as a function so that the view is built only when its key differs from the last one.
    // Of the four keys below only the second repeats its predecessor, which makes three builds;
    // the very first key builds even though it holds no job id.
    auto build = [&] {
        ++builds;
        return LoadedJobView{};
    };
    publisher.publish_loaded_job({std::nullopt, 0}, build);
    publisher.publish_loaded_job({std::nullopt, 0}, build);
    publisher.publish_loaded_job({std::string("ab12"), 0}, build);
    publisher.publish_loaded_job({std::string("ab12"), 1}, build);
    EXPECT_EQ(builds, 3);
}

}  // namespace
}  // namespace tessaline::native
