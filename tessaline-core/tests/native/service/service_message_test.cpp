/*
 * Posts messages into a service inbox and reads them back, to pin down who owns what a message
 * carries. A token runs its callback as it dies, so a counter raised there shows the moment a
 * message was destroyed. Once the receiver is gone, a posted message dies at once and its replies
 * stay unanswered.
 */
#include "native/service/service_handle.hpp"
#include "native/service/service_message.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::native {
namespace {

message::ListPorts list_ports(std::string socket_id, int& released) {
    return message::ListPorts{std::move(socket_id), InboxToken([&released] { ++released; })};
}

TEST(ServiceInbox, APostedMessageKeepsItsTokenUntilItIsApplied) {
    auto [inbox, receiver] = service_inbox();
    int released = 0;
    send_to_service(inbox, list_ports("a", released));
    EXPECT_EQ(released, 0);
    {
        // Taking the message out releases nothing; the block ends its life before the count is
        // read again.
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
    send_to_service(inbox, message::ClosePort{{}, "COM3", [&](json::Array) { acknowledged = true; }, {}});
    EXPECT_FALSE(acknowledged);
}

TEST(ServiceInbox, EachPostersMessagesKeepTheirOrder) {
    auto [inbox, receiver] = service_inbox();
    constexpr int kEach = 500;
    // A structured binding gets an init-capture by reference here, so both threads post into the
    // one inbox.
    auto post = [&inbox = inbox](std::string who) {
        for (int i = 0; i < kEach; ++i) send_to_service(inbox, message::SocketGone{who + std::to_string(i)});
    };
    {
        std::jthread a(post, "a");
        std::jthread b(post, "b");
    }
    // Both threads were joined at the end of the block above, so an empty inbox means no more will
    // come. The two posters may interleave freely.
    int next_a = 0;
    int next_b = 0;
    while (auto message = receiver.try_recv()) {
        const std::string& id = std::get<message::SocketGone>(*message).socket_id;
        int& next = id[0] == 'a' ? next_a : next_b;
        EXPECT_EQ(id.substr(1), std::to_string(next));
        ++next;
    }
    EXPECT_EQ(next_a, kEach);
    EXPECT_EQ(next_b, kEach);
}

TEST(ServiceInbox, ATokenIsReleasedOnceWhenMoved) {
    int released = 0;
    {
        InboxToken first([&] { ++released; });
        // The moved-from tokens die at the end of this block too and must not count.
        InboxToken second = std::move(first);
        InboxToken third;
        third = std::move(second);
    }
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace tessaline::native
