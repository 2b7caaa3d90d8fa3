/*
 * Feeds JSON events into the two job event relays and checks where they come out: the native inbox
 * or, with no driver, a debug line. Both tests queue the events first, drop the sender and then
 * run the context, so run() returns once the relay has drained the queue.
 */
#include "server/job_event_relays.hpp"

#include "native/service/service_loop.hpp"
#include "tests/job/store_testing.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(JobEventRelays, NativeModePostsEachEventToTheMachineService) {
    boost::asio::io_context io;
    auto [inbox, inbox_rx] = native::service_inbox();
    native::ServicePublisher publisher;
    auto events = spawn_service_job_event_relay(io.get_executor(), publisher.handle(std::move(inbox)));
    ASSERT_TRUE(events.try_send(json::Value("first")));
    ASSERT_TRUE(events.try_send(json::Value("second")));
    { auto gone = std::move(events); }  // the relay ends once the queue is empty and closed
    io.run();
    for (const char* expected : {"first", "second"}) {
        // try_recv does not wait: the relay has already ended, so both messages must be in the
        // inbox in the order sent.
        auto message = inbox_rx.try_recv();
        ASSERT_TRUE(message);
        auto* event = std::get_if<native::message::JobEvent>(&*message);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, json::Value(expected));
    }
}

TEST(JobEventRelays, DriverModeWithoutADriverSaysSoAtDebug) {
    boost::asio::io_context io;
    testing::LogCapture log("tessaline_core::jobs");
    auto events = spawn_job_event_relay(io.get_executor(), new_machine_event_bus());
    ASSERT_TRUE(events.try_send(json::Value("job")));
    { auto gone = std::move(events); }
    io.run();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG no driver to tell the apps a job event"});
}

}  // namespace
}  // namespace tessaline
