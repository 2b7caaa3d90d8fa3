// The machine events of a run on the service's broadcast: a send never
// fails the hub, and a reader that falls behind hears how many it missed.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::HubHarness;

TEST(PublishMachineEvent, ReachesTheSubscriberWhole) {
    HubHarness h;
    publish_machine_event(h.hub, machine_event::JobStopped{"/dev/ttyACM0"});
    const auto event = h.machine_events.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<machine_event::JobStopped>(*event), machine_event::JobStopped{"/dev/ttyACM0"});
}

TEST(PublishMachineEvent, NeverFailsWithoutASubscriberOrAChannel) {
    HubHarness h;
    h.machine_events = {};
    publish_machine_event(h.hub, machine_event::JobStopped{""});
    h.hub.machine_events = {};
    publish_machine_event(h.hub, machine_event::JobStopped{""});
    SUCCEED();
}

TEST(PublishMachineEvent, AReaderMoreThan1024BehindGetsTheNewestAndTheCountMissed) {
    HubHarness h;
    for (std::uint32_t piece = 1; piece <= 1030; ++piece)
        publish_machine_event(h.hub, machine_event::PieceCompleted{"sim", piece, 1030});
    const auto lagged = h.machine_events.try_recv();
    ASSERT_FALSE(lagged.has_value());
    EXPECT_EQ(lagged.error(), (RecvError{RecvErrorKind::Lagged, 6}));
    const auto oldest_kept = h.machine_events.try_recv();
    ASSERT_TRUE(oldest_kept.has_value());
    EXPECT_EQ(std::get<machine_event::PieceCompleted>(*oldest_kept).piece, 7u);
}

}  // namespace
}  // namespace tessaline::hub
