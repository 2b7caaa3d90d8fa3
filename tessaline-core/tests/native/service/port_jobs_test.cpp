/*
 * Runs the port jobs by direct call and reads what they post to a service inbox. The lister and
 * the opener are passed in as functions, so a test decides the outcome without hardware. Between
 * the two job tests, one test feeds opened-port messages to the linking step and follows its link
 * counter through a failed open, a failed split and a success.
 */
#include "native/service/port_jobs.hpp"

#include "machine/native/port_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessaline::native {
namespace {

namespace cc = cnc::controller;
using machine::LinkBundle;
using machine::OpenedPort;
using machine::PortEntry;
using machine::PortList;
using machine::PortLister;
using machine::PortOpener;
using machine::PortOpenOptions;

// A transport whose split fails.
class UnsplittableTransport final : public cc::Transport {
public:
    // The rvalue qualifier means split uses the transport up, and an override must repeat it.
    // Failing here gives a port that opened but cannot be linked.
    cnc::io::IoResult<cc::TransportHalves> split() && override { return cnc::io::io_error(cnc::io::IoErrorKind::Other, "cannot duplicate"); }
};

TEST(RunPortListJob, PostsOnePortsListedForTheAskingSocket) {
    auto [inbox, receiver] = service_inbox();
    PortLister list = []() -> PortList { return std::vector<PortEntry>{PortEntry{"COM3", std::nullopt, false}}; };
    run_port_list_job(list, "socket-1", inbox);
    // Taken without waiting, which works because the job has posted by the time it returns.
    auto message = receiver.try_recv();
    ASSERT_TRUE(message);
    auto& listed = std::get<message::PortsListed>(*message);
    EXPECT_EQ(listed.socket_id, "socket-1");
    ASSERT_TRUE(listed.outcome);
    ASSERT_EQ(listed.outcome->size(), 1u);
    EXPECT_EQ(listed.outcome->front().name, "COM3");
    EXPECT_FALSE(receiver.try_recv());
}

// The counter goes 0, 0, 1, 2: a failed open leaves it alone, a failed split takes a number, and
// the simulator's link therefore gets id 2. A number spent on a failure is not given out again.
TEST(LinkOpenedPort, AFailedOpenKeepsTheCounterAndAFailedSplitSpendsIt) {
    auto [inbox, receiver] = service_inbox();
    std::uint64_t counter = 0;

    message::PortOpened failed{"/dev/ttyUSB9", {}, cnc::io::io_error(cnc::io::IoErrorKind::NotFound, "no such device")};
    auto outcome = link_opened_port(counter, failed, cc::ToolChangePause{}, inbox);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), "no such device");
    EXPECT_EQ(counter, 0u);

    message::PortOpened unsplittable{"x", {}, std::unique_ptr<cc::Transport>(new UnsplittableTransport)};
    outcome = link_opened_port(counter, unsplittable, cc::ToolChangePause{}, inbox);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), "cannot duplicate");
    EXPECT_EQ(counter, 1u);

    auto simulator = machine::simulator_port_provider(1.0);
    message::PortOpened opened{"simulator", {}, (*simulator.open)("simulator", {})};
    outcome = link_opened_port(counter, opened, cc::ToolChangePause{}, inbox);
    ASSERT_TRUE(std::holds_alternative<LinkBundle>(outcome));
    auto& bundle = std::get<LinkBundle>(outcome);
    EXPECT_EQ(bundle.link_id, 2u);
    EXPECT_EQ(counter, 2u);
    // Closed and waited for before the locals go out of scope; the ten seconds are only an upper
    // bound.
    bundle.link->close();
    EXPECT_TRUE(bundle.link->wait_ended(std::chrono::seconds(10)));
}

TEST(RunPortOpenJob, PostsOnePortOpened) {
    auto [inbox, receiver] = service_inbox();
    PortOpener open = [](std::string_view, const PortOpenOptions&) -> OpenedPort {
        return cnc::io::io_error(cnc::io::IoErrorKind::NotFound, "gone");
    };
    run_port_open_job(open, "COM3", PortOpenOptions{"Grbl", 9600, false, std::nullopt}, inbox);
    auto message = receiver.try_recv();
    ASSERT_TRUE(message);
    auto& opened = std::get<message::PortOpened>(*message);
    EXPECT_EQ(opened.port, "COM3");
    EXPECT_EQ(opened.options.baudrate, 9600u);
    // A failed open is posted like a successful one, with the port and options that were asked
    // for, so the receiver can tell which request failed.
    EXPECT_FALSE(opened.outcome);
    EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace tessaline::native
