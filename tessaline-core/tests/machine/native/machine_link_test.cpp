/*
 * Checks both ends of the queue between a machine link and the I/O thread without starting that
 * thread: the test holds the consumer itself and reads what the link has put in.
 */
#include "machine/native/machine_link.hpp"

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

TEST(MachineLink, CommandsAndCloseGoThroughTheChannelInOrder) {
    auto [producer, consumer] = bounded_queue<IoMessage>(kIoChannelCapacity);
    auto link = make_machine_link(producer, std::make_shared<LinkEnd>());
    ControllerRequest request;
    request.gate = RequestGate::RawWrite;
    request.name = "!";
    // The request is moved into the queue, so its name is checked on the message that comes out.
    EXPECT_TRUE(link->send_command(std::move(request)));
    link->close();
    auto first = consumer.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<io::Command>(*first));
    EXPECT_EQ(std::get<io::Command>(*first).request->name, "!");
    auto second = consumer.try_recv();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<io::Close>(*second));
}

TEST(MachineLink, ACommandAfterTheIoThreadEndedIsRefused) {
    auto [producer, consumer] = bounded_queue<IoMessage>(kIoChannelCapacity);
    auto link = make_machine_link(std::move(producer), std::make_shared<LinkEnd>());
    { auto gone = std::move(consumer); }
    // The scope above has destroyed the consumer, so no receiver is left and the send reports
    // false.
    EXPECT_FALSE(link->send_command(ControllerRequest{}));
    link->close();  // ignored
}

}  // namespace
}  // namespace tessaline::machine
