/*
 * Follows machine events to the three things they can lead to: an event for the apps, a push
 * notification and updates of a device's activity. The plain tests call the conversion functions
 * directly and compare their results, mostly as exact JSON. The fixture tests run the whole task
 * against a fake relay, whose list of started posts shows what was sent and in which order. They
 * send their events before the task runs; the subscription made in SetUp keeps them until it
 * reads. Running the task uses up the setup, so a test can do it once.
 */
#include "push/job_events.hpp"

#include "tests/push/push_fixture.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline::push {
namespace {

using namespace std::chrono_literals;
using namespace machine_event;
using testing::PushFixture;
using testing::relay_push;

// The members are the line number, its text, the error code and the controller's answer, as the
// expected refusedLines below show.
const RefusedProgramLine kRefusedG5{3, "G5 X1", 20, "error:20 (Unsupported)"};
const RefusedLines kOneRefused{1, {kRefusedG5}};
const RefusedLines kTwoRefused{2, {kRefusedG5, {9, "G1 Z", 2, "error:2 (Bad number)"}}};

struct TextCase {
    const char* name;
    MachineEvent event;
    const char* machine;
    const char* json;  // the notification's text, or "" for none
    // Piece and pause notifications carry a collapse id, by which a newer one can replace an older
    // one; job ends and alarms carry none.
    std::optional<std::string> collapse;
};

TEST(JobNotificationText, TextsPerKind) {
    const char* ok = "";
    // An empty machine name leaves out both " on M" in the title and the machine member, and an
    // empty program name makes the body speak of "The program". In the 32-bit row the next piece
    // is counted in a wider type: 4294967295 + 1 gives 4294967296 instead of wrapping to 0.
    for (const auto& c : std::initializer_list<TextCase>{
             {"completed with a name", JobCompleted{"P", "part.nc"}, "M",
              R"({"title":"Job finished on M","body":"part.nc is done.","event":"completed","machine":"M","name":"part.nc"})",
              std::nullopt},
             {"completed with refused lines", JobCompleted{"P", "part.nc", kTwoRefused}, "",
              R"x({"title":"Job finished","body":"part.nc ran to its end, but the controller refused 2 lines of it; the first was line 3 (G5 X1): error:20 (Unsupported).","event":"completed","name":"part.nc","refused":2,"refusedLines":[{"code":20,"error":"error:20 (Unsupported)","line":3,"text":"G5 X1"},{"code":2,"error":"error:2 (Bad number)","line":9,"text":"G1 Z"}]})x",
              std::nullopt},
             {"one refused line of a program without a name", JobCompleted{"P", "", kOneRefused}, "",
              R"x({"title":"Job finished","body":"The program ran to its end, but the controller refused 1 line of it; the first was line 3 (G5 X1): error:20 (Unsupported).","event":"completed","refused":1,"refusedLines":[{"code":20,"error":"error:20 (Unsupported)","line":3,"text":"G5 X1"}]})x",
              std::nullopt},
             {"completed with an empty name", JobCompleted{"P", ""}, "M",
              R"({"title":"Job finished on M","body":"The program ran to its last line.","event":"completed","machine":"M"})",
              std::nullopt},
             {"piece 2 of 6, no machine name", PieceCompleted{"P", 2, 6}, "",
              R"({"title":"Piece 2 done","body":"Next: piece 3 of 6.","event":"pieceCompleted","piece":2,"pieceCount":6})",
              "piece"},
             {"the last 32-bit piece", PieceCompleted{"P", 4294967295u, 4294967295u}, "",
              R"({"title":"Piece 4294967295 done","body":"Next: piece 4294967296 of 4294967295.","event":"pieceCompleted","piece":4294967295,"pieceCount":4294967295})",
              "piece"},
             {"paused without a message", JobPaused{"P", "M0", std::nullopt}, "",
              "{\"title\":\"Action needed\",\"body\":\"The program is paused. Press \u25B6 in the app to continue.\",\"event\":\"paused\"}",
              "paused"},
             {"paused with a message", JobPaused{"P", "M6", "Change the tool"}, "",
              "{\"title\":\"Action needed\",\"body\":\"Change the tool. Press \u25B6 in the app to continue.\",\"event\":\"paused\",\"message\":\"Change the tool\"}",
              "paused"},
             {"alarm with a message", JobAlarm{"P", 2, "Soft limit"}, "M",
              R"({"title":"Machine alarm on M","body":"Soft limit","event":"alarm","machine":"M","message":"Soft limit"})",
              std::nullopt},
             {"alarm without a message", JobAlarm{"P", 2, ""}, "",
              R"({"title":"Machine alarm","body":"The machine stopped in alarm.","event":"alarm"})", std::nullopt},
             {"stopped", JobStopped{"P"}, "M", ok, std::nullopt},
             {"progress", machine_event::JobProgress{}, "M", ok, std::nullopt},
         }) {
        auto told = job_notification_text(c.event, c.machine);
        // A stop and a progress event must give no notification at all, so there is nothing
        // further to compare for them.
        if (*c.json == '\0') {
            EXPECT_FALSE(told) << c.name;
            continue;
        }
        ASSERT_TRUE(told) << c.name;
        // The port is returned beside the notification and appears in none of the JSON texts
        // above; job_event_payload is what adds it for the apps.
        EXPECT_EQ(told->port, "P");
        EXPECT_EQ(notification_to_json(told->notification), c.json) << c.name;
        EXPECT_EQ(told->notification.collapse_id, c.collapse) << c.name;
    }
}

TEST(JobEventPayload, FourMembersSortedByName) {
    auto told = job_notification_text(JobCompleted{"COM3", "x"}, "M");
    // Members are sorted by name here, while notification_to_json starts with the title. The
    // program name and the machine get no members of their own and show up only inside the texts.
    EXPECT_EQ(json::write_value(job_event_payload(told->port, told->notification)),
              R"({"body":"x is done.","event":"completed","port":"COM3","title":"Job finished on M"})");
}

TEST(JobEventPayload, AnEndWithRefusedLinesNamesThemToTheApps) {
    auto told = job_notification_text(JobCompleted{"COM3", "x", kOneRefused}, "");
    // Refused lines add refused and refusedLines to the usual four members, making six, again
    // sorted by name.
    EXPECT_EQ(json::write_value(job_event_payload(told->port, told->notification)),
              R"x({"body":"x ran to its end, but the controller refused 1 line of it; the first was line 3 (G5 X1): )x"
              R"x(error:20 (Unsupported).","event":"completed","port":"COM3","refused":1,"refusedLines":[{"code":20,)x"
              R"x("error":"error:20 (Unsupported)","line":3,"text":"G5 X1"}],"title":"Job finished"})x");
}

TEST(DeviceActivityTarget, NeedsARelayTargetWithStringMembers) {
    auto device = [](const char* activity) {
        pairing::PairedDevice d{"d", "D", "", "", {}};
        // An empty string leaves the activity member out entirely, which is a different case from
        // an activity of the wrong shape such as "[]".
        if (*activity) d.other["activity"] = *json::parse(activity);
        return d;
    };
    EXPECT_FALSE(device_activity_target(device("")));
    EXPECT_FALSE(device_activity_target(device("[]")));
    // The numeric ticket makes the only target unusable, and a device without a usable target
    // counts as having no activity.
    EXPECT_FALSE(device_activity_target(device(R"({"start":{"relayUrl":"https://r","ticket":5}})")));
    auto start_only = device_activity_target(device(R"({"start":{"relayUrl":"https://r","ticket":"s"}})"));
    ASSERT_TRUE(start_only);
    EXPECT_EQ(start_only->start, (RelayTarget{"https://r", "s"}));
    // One of the two targets is enough, and the other simply stays empty.
    EXPECT_FALSE(start_only->update);
}

TEST(JobEventToPushes, TheDriversOwnKindsForgetTheActivity) {
    JobEventsState state;
    tessaline::JobProgress progress;
    progress.port = "P";
    progress.total = 10;
    ActivityTarget target{"d", std::nullopt, RelayTarget{"https://r", "u"}};
    // The state passed in remembers the activity between calls, so the order of the three calls in
    // this test matters.
    EXPECT_EQ(job_event_to_pushes(state, machine_event::JobProgress{progress}, 1000, {target}).activities.size(), 1u);
    auto snapshot = job_event_to_pushes(state, DriverSnapshot{"drv", {}, 1}, 2000, {target});
    EXPECT_TRUE(snapshot.activities.empty());
    EXPECT_FALSE(snapshot.notification);
    // Forgetting happens silently, with nothing sent to the relay. It is what makes the progress
    // at 3000 count as a first update again, which the urgent flag shows.
    EXPECT_FALSE(state.activity.state);
    // the next progress starts a new activity: an urgent first update
    auto again = job_event_to_pushes(state, machine_event::JobProgress{progress}, 3000, {target});
    ASSERT_EQ(again.activities.size(), 1u);
    EXPECT_EQ(again.activities[0].urgent, true);
}

// Puts the task's channels around the relay and devices of PushFixture: machine events go in
// through events, and what the apps would get comes out of app_events.
struct JobEventsTaskTest : PushFixture {
    // Runs the task until `done` holds (checked every 10 ms), then shuts it
    // down; returns once push_dispatch has sent what was queued.
    void run_task_until(const std::function<bool()>& done) {
        boost::asio::io_context io;
        // The setup is moved from here, so changes to it must be made before this call.
        auto task = spawn_task(io.get_executor(), "job events", job_events_task(std::move(*setup)));
        boost::asio::steady_timer poll(io);
        // The function captures itself and the timer by reference. Both live until io.run()
        // returns, which happens only when no handler is pending.
        std::function<void()> check = [&] {
            if (done()) {
                shutdown.sender.send(true);
                return;
            }
            // The timer is armed again only while done is false; a poll that went on after the
            // shutdown would keep io.run() from returning.
            poll.expires_after(10ms);
            poll.async_wait([&](auto) { check(); });
        };
        check();
        io.run();
    }

    BroadcastSender<MachineEvent> events;
    // Holds the receiver only for a moment, as SetUp moves it on into the setup.
    std::optional<BroadcastReceiver<MachineEvent>> subscription;
    QueueReceiver<json::Value> app_events;
    ShutdownSignal shutdown = make_shutdown_signal();
    // Optional because its parts exist only once SetUp has made the channels and started the
    // fixture.
    std::optional<JobEventsSetup> setup;

    void SetUp() override {
        // The notification and the activity use different tickets, "ta" and "ua", so a recorded
        // post can be told by its ticket.
        start({{"a", relay_push("ta"), R"({"update":{"relayUrl":"https://relay.test","ticket":"ua"}})"}});
        // The test of a receiver that falls behind depends on this capacity of 1024.
        auto [tx, rx] = broadcast_channel<MachineEvent>(1024);
        events = tx;
        subscription = std::move(rx);
        auto [app_tx, app_rx] = bounded_queue<json::Value>(kAppEventQueueCapacity);
        app_events = std::move(app_rx);
        // The clock stands still, so no result depends on when the test runs.
        setup = JobEventsSetup{"M", std::move(*subscription), std::move(app_tx), handles(), [] { return std::int64_t{1'767'225'600'000}; },
                               shutdown.receiver};
    }
};

TEST_F(JobEventsTaskTest, OneEventGivesTheAppEventThenTheNotificationThenTheActivities) {
    tessaline::JobProgress progress;
    progress.port = "P";
    progress.total = 4;
    progress.received = 1;
    tessaline::testing::LogCapture log("tessaline_core::jobs");
    events.send(machine_event::JobProgress{progress});
    events.send(JobCompleted{"P", "part.nc"});
    // once the task has read both events, the shutdown ends it; push_dispatch
    // still sends the queued items and ends with the queue
    std::optional<json::Value> app_event;
    // Progress gives the apps nothing, so the first item to arrive belongs to the completion and
    // shows that both events have been read.
    run_task_until([&] {
        if (auto item = app_events.try_recv()) app_event = std::move(*item);
        return app_event.has_value();
    });
    ASSERT_TRUE(app_event);
    EXPECT_EQ(json::write_value(*app_event),
              R"({"body":"part.nc is done.","event":"completed","port":"P","title":"Job finished on M"})");
    // Two events make three posts: the progress gives one update, and the completion gives a
    // notification and the activity's end.
    ASSERT_EQ(relay.started.size(), 3u);
    EXPECT_EQ(relay.started[0].ticket, "ua");  // the progress's first update
    EXPECT_EQ(relay.started[1].ticket, "ta");  // the notification,
    EXPECT_EQ(relay.started[2].ticket, "ua");  // then the activity's end
    EXPECT_NE(relay.started[2].body.find(R"("event":"end")"), std::string::npos);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO job completed on P: part.nc is done."});
}

TEST_F(JobEventsTaskTest, AReceiverFarBehindIsToldHowManyEventsItMissed) {
    // The channel keeps the newest 1024 of the 1031 events, so 1031 - 1024 = 7 are lost. The count
    // is exact because all are sent before the task starts reading.
    for (int i = 0; i < 1031; ++i) events.send(PortClosed{"P"});
    tessaline::testing::LogCapture log("tessaline_core::jobs");
    run_task_until([&] { return !log.lines().empty(); });
    // PortClosed must log nothing of its own, or the list would hold more than the warning.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN missed 7 machine events"});
}

TEST_F(JobEventsTaskTest, ASilentRelayFillsThePushQueueAndLaterItemsAreDroppedWithTheirLabel) {
    // The first notification's request is held until the drop is seen: the
    // queue fills with 256, and the next ones are dropped.
    relay.held.insert("ta");
    tessaline::testing::LogCapture log("tessaline_core::jobs");
    // One request on its way and 256 waiting make 257, so with 258 events at least one finds the
    // queue full.
    for (int i = 0; i < 258; ++i) events.send(JobCompleted{"P", std::nullopt});
    run_task_until([&] {
        auto lines = log.lines();
        // The line is searched for among the others because completions are logged too.
        bool dropped = std::ranges::count(lines, std::string("WARN dropping a job notification: too many waiting")) > 0;
        // The held request waits on a timer that never runs out, so without this release the run
        // could not end.
        if (dropped) relay.release_held();  // then the queued ones are sent and the task ends
        return dropped;
    });
}

TEST_F(JobEventsTaskTest, TwoDevicesEndsGoInOneBatchAfterTheNotification) {
    // SetUp has already started the fixture with one device, so it is stopped and started again
    // with two. Device b has an activity but no notification target.
    stop_pairing();
    start({{"a", relay_push("ta"), R"({"update":{"relayUrl":"https://relay.test","ticket":"ua"}})"},
           {"b", "", R"({"update":{"relayUrl":"https://relay.test","ticket":"ub"}})"}});
    // The handles taken in SetUp belong to the pairing that was just stopped.
    setup->push = handles();
    tessaline::JobProgress progress;
    progress.port = "P";
    events.send(machine_event::JobProgress{progress});
    events.send(JobStopped{"P"});
    run_task_until([&] {
        std::lock_guard lock(relay.mutex);
        // Counting answers rather than starts makes sure that all four requests are finished
        // before the shutdown. The lock is needed because the relay fills this list under the same
        // mutex.
        return relay.answered.size() == 4;
    });
    ASSERT_EQ(relay.started.size(), 4u);  // two first updates, then the two ends
    // Both last posts must be ends, but which device comes first is left open, so no tickets are
    // compared.
    EXPECT_NE(relay.started[2].body.find(R"("event":"end")"), std::string::npos);
    EXPECT_NE(relay.started[3].body.find(R"("event":"end")"), std::string::npos);
    EXPECT_FALSE(app_events.try_recv());  // a stop tells the apps nothing
}

TEST(DropWhenFull, AFullQueueDropsWithTheItemsName) {
    // With a single slot the second item already finds the queue full.
    auto [tx, rx] = bounded_queue<json::Value>(1);
    tessaline::testing::LogCapture log("tessaline_core::jobs");
    drop_when_full(tx, json::Value(1), "a job event for the apps");
    drop_when_full(tx, json::Value(2), "a job event for the apps");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN dropping a job event for the apps: too many waiting"});
    // The waiting item keeps its place, and the newcomer is the one that is dropped.
    EXPECT_EQ(rx.try_recv().value(), json::Value(1));
}

}  // namespace
}  // namespace tessaline::push
