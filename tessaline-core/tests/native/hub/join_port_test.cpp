// The replay to an app that joins the open port, and the small builders it
// shares with the controller-event fan-out.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::HubHarness;

// The events that come with a freshly opened port. A known firmware or a probed surface adds one
// more, so tests that set those cannot compare with this list.
const std::vector<std::string> kReplay = {
    "serialport:open", "controller:settings", "controller:capabilities", "controller:state", "feeder:status",
    "sender:status",   "job:unloaded",        "workflow:state",          "singleblock:state", "homing:state",
};

TEST(HubJoinPort, TheReplayComesInOrderToTheJoiningSocketAlone) {
    HubHarness h;
    h.open_port("/dev/ttyACM0", 57600);
    h.connect("a");
    h.connect("b");
    // Socket b already follows the port, yet it must get nothing: the replay goes to the joining
    // socket and not to the recipients.
    h.hub.recipients.insert("b");
    join_port(h.hub, "a");
    EXPECT_EQ(h.event_names("a"), kReplay);
    EXPECT_TRUE(h.event_names("b").empty());
    const auto& events = h.delivered("a");
    // The indexes are one higher than in kReplay, because the deliveries start with an entry that
    // event_names leaves out. The opened port is therefore at 1 and the homing state at 10.
    EXPECT_EQ(json::write_value(events[1].args[0]), R"({"baudrate":57600,"controllerType":"Grbl","inuse":true,"port":"/dev/ttyACM0"})");
    EXPECT_EQ(events[2].args[0], json::Value("Grbl"));
    EXPECT_EQ(events[4].args[0], json::Value("Grbl"));
    EXPECT_EQ(json::write_value(events[7].args[0]), R"({"id":null,"version":1})");
    EXPECT_EQ(events[8].args[0], json::Value("idle"));
    EXPECT_EQ(events[9].args[0], json::Value(false));
    EXPECT_EQ(json::write_value(events[10].args[0]), R"({"homed":false,"homing":false})");
}

TEST(HubJoinPort, JoiningTwiceReplaysTwiceButCountsOnce) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    join_port(h.hub, "a");
    join_port(h.hub, "a");
    // A second join is not refused, so an app can ask for the state again. The recipients hold the
    // socket once, which keeps it from getting later events twice.
    EXPECT_EQ(h.event_names("a").size(), 2 * kReplay.size());
    EXPECT_EQ(h.hub.recipients.size(), 1u);
}

TEST(HubJoinPort, CachedSettingsAreSentUnchangedAndAKnownFirmwareIsTold) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    // Plain strings stand in for the real objects, to show that the cache is passed on as it is.
    // The settings event puts the controller type in front; the capabilities go alone.
    h.hub.port_events.settings_cache = SettingsCache{json::Value("settings"), json::Value("capabilities")};
    h.hub.port_events.firmware_identity = cc::FirmwareIdentity{1, "1.1f"};
    join_port(h.hub, "a");
    const auto& events = h.delivered("a");
    EXPECT_EQ(events[2].args, (json::Array{json::Value("Grbl"), json::Value("settings")}));
    EXPECT_EQ(events[3].args, (json::Array{json::Value("capabilities")}));
    // The firmware comes straight after the capabilities and moves the later events back by one.
    ASSERT_EQ(events[4].event, "controller:firmware");
    EXPECT_EQ(json::write_value(events[4].args[0]), R"({"family":"grblHAL","version":"1.1f"})");
}

TEST(HubJoinPort, WithoutAnOpenPortTheSocketOnlyBecomesARecipient) {
    HubHarness h;
    h.connect("a");
    join_port(h.hub, "a");
    // The socket is kept even without a port and so is in place for events sent to the recipients
    // later.
    EXPECT_TRUE(h.hub.recipients.contains("a"));
    EXPECT_TRUE(h.event_names("a").empty());
}

TEST(HubJoinPort, AProbedSurfaceIsReplayedAsItsMap) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    // Two positions are enough for the replay, which sends the map after the other events.
    h.hub.autolevel.state.probed_positions = {{0, 0, 0.1}, {10, 0, 0.2}};
    join_port(h.hub, "a");
    EXPECT_EQ(h.event_names("a").back(), "autolevel:map");
}

TEST(HubFirmwareJson, AbsentWhileTheFamilyIsUnknownAndNullWithoutVersion) {
    // An unknown family gives no object at all, while a known family without a version still gives
    // one, with the version as null.
    EXPECT_FALSE(firmware_json(cc::FirmwareIdentity{}).has_value());
    EXPECT_EQ(json::write_value(*firmware_json(cc::FirmwareIdentity{2, std::nullopt})),
              R"({"family":"FluidNC","version":null})");
}

TEST(HubWorkZero, ReadsTheWcsWordAndTheOffsetTexts) {
    machine::ControllerSnapshot snapshot;
    // Leaves out the third offset and the wcs group on purpose: the missing axis reads as 0 and
    // the missing word as G54.
    snapshot.status.work_offset = std::vector<std::string>{"1.5", "-2"};
    auto zero = work_zero_from_json(snapshot);
    EXPECT_EQ(zero.wcs, "G54");
    EXPECT_EQ(zero.wco.x, 1.5);
    EXPECT_EQ(zero.wco.y, -2);
    EXPECT_EQ(zero.wco.z, 0);
    snapshot.parser_state.groups = {cc::ModalGroup{"wcs", {"G55"}}};
    EXPECT_EQ(work_zero_from_json(snapshot).wcs, "G55");
}

TEST(HubAutolevelEvent, AnErrorWithoutReasonCarriesTheMessageAlone) {
    HubHarness h;
    // No socket is connected, as the test reads the events from the outbox before delivery.
    // Without a reason the key is left out altogether and not sent as null.
    emit_autolevel_event(h.hub, std::vector<std::string>{"a"}, machine::AutolevelEvent::error("Probe failed."));
    auto with_reason = machine::AutolevelEvent::error("Probe failed.");
    with_reason.reason = "noContact";
    emit_autolevel_event(h.hub, std::vector<std::string>{"a"}, with_reason);
    emit_autolevel_event(h.hub, std::vector<std::string>{"a"}, machine::AutolevelEvent::complete());
    ASSERT_EQ(h.hub.outbox.queued().size(), 3u);
    EXPECT_EQ(json::write_value(h.hub.outbox.queued()[0].args[0]), R"({"message":"Probe failed."})");
    EXPECT_EQ(json::write_value(h.hub.outbox.queued()[1].args[0]), R"({"message":"Probe failed.","reason":"noContact"})");
    EXPECT_EQ(h.hub.outbox.queued()[2].event, "autolevel:complete");
    // A completed probing carries no argument, not even an empty object.
    EXPECT_TRUE(h.hub.outbox.queued()[2].args.empty());
}

}  // namespace
}  // namespace tessaline::hub
