/*
 * Runs the sending code against a scripted relay and a real pairing service, and checks three
 * outcomes together: the status returned per device, the log lines, and which registrations
 * survive. Tickets tie the scripted replies to the devices. Notifications are chosen from the
 * registrations the service holds, whereas Live Activity messages come ready made with their
 * target. The last test needs neither and checks the text of a pairing notice.
 */
#include "push/push_send.hpp"

#include "push/pairing_announcer.hpp"
#include "push/push_dispatch.hpp"
#include "tests/push/push_fixture.hpp"

namespace tessaline::push {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::PushFixture;
using testing::relay_push;

// The event name is also the key looked up in a device's "events" object to see whether it is
// switched off.
Notification finished() { return Notification{"Job finished", "Done.", {}, "completed", std::nullopt}; }

TEST_F(PushFixture, RepliesAreActedOnInDeviceOrderWhateverOrderTheyCome) {
    start({{"a", relay_push("ta"), ""}, {"b", relay_push("tb"), ""}, {"c", relay_push("tc"), ""}});
    relay.replies["ta"] = {410, "Unregistered"};
    relay.replies["tb"] = {0, std::string(kRelayTimeout)};
    // Device c answers at once, b after 30 ms and a after 60 ms, the reverse of the device order.
    // Results and log lines must still come out as a, b, c.
    relay.delays["ta"] = 60ms;
    relay.delays["tb"] = 30ms;
    tessaline::testing::LogCapture log("tessaline_core::push");
    auto result = run(push_send(handles(), finished(), {}));
    EXPECT_EQ(result, (std::vector<std::pair<std::string, std::uint16_t>>{{"a", 410}, {"b", 0}, {"c", 200}}));
    ASSERT_EQ(relay.answered.size(), 3u);
    EXPECT_EQ(relay.answered[0].ticket, "tc");  // the answers came the other way round
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO forgetting the push registration of device a (410)",
                                                     "WARN push refused for device b: 0 the relay did not answer in time"}));
    // A 410 means the registration is gone for good and it is removed. A timeout says nothing
    // about it, so b keeps its own for the next push.
    EXPECT_FALSE(has_member("a", "push"));
    EXPECT_TRUE(has_member("b", "push"));
    // every device got the same text, each under its own nonce
    EXPECT_NE(relay.started[1].body, relay.started[2].body);
    EXPECT_EQ(relay.started[0].url, "https://relay.test/v1/push");
}

TEST_F(PushFixture, SkippedSwitchedOffAndUnregisteredDevicesAreNotContacted) {
    // Each device but one drops out for its own reason: "new" is in the skip list, "off" has this
    // event switched off, "token-form" names no relay and "none" has no push member. "on" switches
    // off another event only, and an event that is not listed counts as on.
    start({{"new", relay_push("t1"), ""},
           {"off", relay_push("t2", R"({"completed":false})"), ""},
           {"on", relay_push("t3", R"({"paused":false})"), ""},
           {"token-form", R"({"token":"abc"})", ""},
           {"none", "", ""}});
    auto result = run(push_send(handles(), finished(), {"new"}));
    EXPECT_EQ(result, (std::vector<std::pair<std::string, std::uint16_t>>{{"on", 200}}));
}

TEST_F(PushFixture, NoDeviceMeansNoRequest) {
    start({});
    EXPECT_TRUE(run(push_send(handles(), finished(), {})).empty());
    EXPECT_TRUE(relay.started.empty());
}

// The three messages take different paths: an accepted end, a start refused with 410 and an update
// refused with 500.
TEST_F(PushFixture, AnEndAnswered200OrARefusedStartForgetsThatRegistrationOnly) {
    start({{"a", "", R"({"start":{"relayUrl":"https://relay.test","ticket":"sa"},"update":{"relayUrl":"https://relay.test","ticket":"ua"}})"},
           {"b", "", R"({"start":{"relayUrl":"https://relay.test","ticket":"sb"}})"},
           {"c", "", R"({"update":{"relayUrl":"https://relay.test","ticket":"uc"}})"}});
    relay.replies["sb"] = {410, ""};
    relay.replies["uc"] = {500, "busy"};
    LiveActivityMessage end_a;
    end_a.event = ActivityEvent::End;
    end_a.device_id = "a";
    end_a.target = {"https://relay.test", "ua"};
    // Says which of the device's two registrations the message used, and so which one may be
    // forgotten. The copies below inherit it: update_c keeps Update, and start_b has to override
    // it.
    end_a.registration = ActivityKind::Update;
    LiveActivityMessage start_b = end_a;
    start_b.event = ActivityEvent::Start;
    start_b.device_id = "b";
    start_b.target = {"https://relay.test", "sb"};
    start_b.registration = ActivityKind::Start;
    LiveActivityMessage update_c = end_a;
    update_c.event = ActivityEvent::Update;
    update_c.device_id = "c";
    update_c.target = {"https://relay.test", "uc"};
    tessaline::testing::LogCapture log("tessaline_core::push");
    auto result = run(send_activities(handles(), {end_a, start_b, update_c}));
    EXPECT_EQ(result, (std::vector<std::pair<std::string, std::uint16_t>>{{"a", 200}, {"b", 410}, {"c", 500}}));
    // The ended activity loses its update registration while a can still be started again. For b
    // the start was the only registration, so the whole activity member goes with it. The 500 for
    // c removes nothing and is the one reply that is logged.
    EXPECT_FALSE(has_member("a", "activity", "update"));
    EXPECT_TRUE(has_member("a", "activity", "start"));
    EXPECT_FALSE(has_member("b", "activity"));
    EXPECT_TRUE(has_member("c", "activity", "update"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN Live Activity update refused for device c: 500 busy"});
    EXPECT_EQ(relay.started[0].url, "https://relay.test/v1/activity");
}

TEST(NewDeviceNotification, TextsAndMembers) {
    auto n = new_device_notification("Ann's \"Pad\" Ω", "shop");
    // The whole JSON text is compared, so the order of members counts, as do the escaped quotes
    // and the unescaped non-ASCII characters in the name.
    EXPECT_EQ(notification_to_json(n),
              "{\"title\":\"New device paired with shop\",\"body\":\"\u201CAnn's \\\"Pad\\\" \u03A9\u201D can now control the "
              "machine. Not yours? Remove it in Settings \u203A Server \u203A Paired Devices.\",\"event\":\"paired\","
              "\"deviceName\":\"Ann's \\\"Pad\\\" \u03A9\",\"machine\":\"shop\"}");
    EXPECT_FALSE(n.collapse_id);
    // With an empty machine name the title drops its "with" part and the machine member is left
    // out, so the device name is the one extra that remains.
    auto bare = new_device_notification("Pad", "");
    EXPECT_EQ(bare.title, "New device paired");
    EXPECT_EQ(bare.extras.size(), 1u);
}

}  // namespace
}  // namespace tessaline::push
