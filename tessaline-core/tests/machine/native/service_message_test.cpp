/*
 * Posts messages into the service's inbox and commands into a machine link, then reads the far end
 * directly, with no service or I/O thread running. Ownership is watched through counters and flags
 * that the posted tokens and callbacks change, which shows when a message was destroyed and not
 * merely when it was read. Dropping the receiving end stands for a service or I/O thread that has
 * ended.
 */
#include "machine/native/machine_link.hpp"
#include "machine/native/service_handle.hpp"
#include "machine/native/service_message.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::machine {
namespace {

// The token counts into the caller's variable by reference, so that variable must outlive the
// message.
message::ListPorts list_ports(std::string socket_id, int& released) {
    return message::ListPorts{std::move(socket_id), InboxToken([&released] { ++released; })};
}

TEST(ServiceInbox, KindsAreNumberedInTheirDeclaredOrder) {
    EXPECT_EQ(message_kind(ServiceMessage{message::SocketConnected{}}), ServiceMessageKind::SocketConnected);
    EXPECT_EQ(static_cast<int>(message_kind(ServiceMessage{message::Write{}})), 7);
    EXPECT_EQ(static_cast<int>(message_kind(ServiceMessage{message::CreateJob{}})), 8);
    EXPECT_EQ(static_cast<int>(message_kind(ServiceMessage{message::ControllerEvent{}})), 19);
    EXPECT_EQ(static_cast<int>(message_kind(ServiceMessage{message::HostSuspended{}})), 24);
    // An added or removed alternative changes this count even where the numbers above still match.
    EXPECT_EQ(std::variant_size_v<ServiceMessage>, 25u);
}

TEST(ServiceInbox, APostedMessageKeepsItsTokenUntilItIsApplied) {
    auto [inbox, receiver] = service_inbox();
    int released = 0;
    send_to_service(inbox, list_ports("a", released));
    EXPECT_EQ(released, 0);
    {
        // The received message lives in this inner block: reading it out leaves the count at 0,
        // and its destruction at the closing brace brings it to 1.
        auto message = receiver.try_recv();
        ASSERT_TRUE(message);
        EXPECT_EQ(std::get<message::ListPorts>(*message).socket_id, "a");
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(ServiceInbox, AfterTheServiceStoppedAMessageIsDroppedWithWhatItOwns) {
    auto [inbox, receiver] = service_inbox();
    { auto gone = std::move(receiver); }
    int released = 0;
    send_to_service(inbox, list_ports("a", released));
    EXPECT_EQ(released, 1);

    auto [reply, answer] = oneshot<bool>();
    send_to_service(inbox, message::SuspendQuery{std::move(reply)});
    EXPECT_FALSE(answer.try_recv());  // the poster sees its reply closed, without a value

    bool acknowledged = false;
    // Dropping the message must destroy its callback without calling it, or the flag would report
    // a close nobody carried out.
    send_to_service(inbox, message::ClosePort{{}, "COM3", [&](json::Array) { acknowledged = true; }, {}});
    EXPECT_FALSE(acknowledged);
}

TEST(ServiceInbox, EachPostersMessagesKeepTheirOrder) {
    auto [inbox, receiver] = service_inbox();
    constexpr int kEach = 500;
    auto post = [&inbox = inbox](std::string who) {
        for (int i = 0; i < kEach; ++i) send_to_service(inbox, message::SocketGone{who + std::to_string(i)});
    };
    {
        // Both threads join at the end of this block. The drain below stops at the first empty
        // read, so a poster still at work could end it early.
        std::jthread a(post, "a");
        std::jthread b(post, "b");
    }
    int next_a = 0;
    int next_b = 0;
    while (auto message = receiver.try_recv()) {
        const std::string& id = std::get<message::SocketGone>(*message).socket_id;
        // The two posters may interleave freely: a0, b0, a1 passes and leaves next_a at 2 and
        // next_b at 1, while a1 before a0 fails.
        int& next = id[0] == 'a' ? next_a : next_b;
        EXPECT_EQ(id.substr(1), std::to_string(next));
        ++next;
    }
    // The loop alone would miss a lost tail, such as a stream ending at a498.
    EXPECT_EQ(next_a, kEach);
    EXPECT_EQ(next_b, kEach);
}

TEST(ServiceInbox, ATokenIsReleasedOnceWhenMoved) {
    int released = 0;
    {
        InboxToken first([&] { ++released; });
        InboxToken second = std::move(first);
        InboxToken third;
        // Covers move assignment besides move construction; the emptied tokens are destroyed too
        // and must add nothing.
        third = std::move(second);
    }
    EXPECT_EQ(released, 1);
}

TEST(MachineLink, CommandsAndCloseGoThroughTheChannelInOrder) {
    auto [producer, consumer] = bounded_queue<IoMessage>(kIoChannelCapacity);
    auto link = make_machine_link(producer, std::make_shared<LinkEnd>());
    ControllerRequest request;
    request.gate = RequestGate::RawWrite;
    request.name = "!";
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
    EXPECT_FALSE(link->send_command(ControllerRequest{}));
    link->close();  // ignored
}

}  // namespace
}  // namespace tessaline::machine
