/*
 * Checks how control codes become a stop request on a StopChannel and how the waiter learns of it.
 * The handler answers each code at once and signals the channel only for stop and shutdown. wait()
 * then returns true for a stop, or false when the channel was closed without one.
 */
#include "service/service_entry.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tessaline {
namespace {

TEST(ServiceControlHandler, StopAndShutdownAskToStopOthersAreNotImplemented) {
    struct Case {
        std::uint32_t control;
        std::uint32_t answer;
        bool stops;
    } cases[] = {
        {kControlStop, 0, true},         {kControlShutdown, 0, true},  {kControlInterrogate, 0, false},
        {kControlPause, 120, false},     {kControlContinue, 120, false}, {0, 120, false},
        {0x40, 120, false},              {0xFFFFFFFFu, 120, false},
    };
    for (const auto& c : cases) {
        StopChannel stop;
        EXPECT_EQ(service_control_handler(c.control, stop), c.answer) << c.control;
        // Without this close, wait() would block for codes that send no stop. A stop sent before
        // the close still counts, so those rows yield true.
        stop.close();
        EXPECT_EQ(stop.wait(), c.stops) << c.control;
    }
}

TEST(StopChannel, ASecondStopIsAnsweredAndChangesNothing) {
    StopChannel stop;
    EXPECT_EQ(service_control_handler(kControlStop, stop), 0u);
    EXPECT_EQ(service_control_handler(kControlStop, stop), 0u);
    EXPECT_TRUE(stop.wait());
}

TEST(StopChannel, TheWaiterWakesOnAStopFromAnotherThread) {
    StopChannel stop;
    std::thread handler([&] { service_control_handler(kControlShutdown, stop); });
    EXPECT_TRUE(stop.wait());
    handler.join();
}

TEST(StopChannel, TheWaiterWakesWhenTheSendersAreGone) {
    StopChannel stop;
    std::thread dispatcher([&] { stop.close(); });
    EXPECT_FALSE(stop.wait());
    dispatcher.join();
}

}  // namespace
}  // namespace tessaline
