#include "state/app_state.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(NativeDriverLink, RunningForeverAndRestartRequestsFailAtOnce) {
    auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
    auto link = native_driver_link(summary_rx);
    EXPECT_EQ(link.driver_status.get(), (DriverStatus{1, 0}));
    EXPECT_EQ(driver_status_name(link.driver_status.get().code), "running");
    EXPECT_TRUE(link.driver_status.sender_alive());  // the fixed status never closes
    EXPECT_TRUE(link.core_key->empty());
    EXPECT_FALSE(link.job_active.get());
    auto [reply, replied] = oneshot<std::monostate>();
    auto refused = link.restart.try_send(std::move(reply));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TrySendErrorKind::Closed);
}

TEST(DriverStatusName, EveryCode) {
    const char* names[] = {"starting", "running", "degraded", "restarting", "stopped"};
    for (std::uint16_t code = 0; code < 5; ++code) EXPECT_EQ(driver_status_name(code), names[code]);
}

TEST(StartedAt, FirstReadingStays) {
    auto first = started_at_ms();
    EXPECT_EQ(started_at_ms(), first);
}

}  // namespace
}  // namespace tessaline
