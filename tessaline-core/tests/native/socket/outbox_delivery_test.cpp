// The hub's outbox delivered to real socket.io sockets: every entry in queue
// order, to every connected socket or to the listed ones in their order, a
// socket no longer in the table skipped.

#include "native/socket/outbox_delivery.hpp"

#include "tests/native/socket/socket_fixture.hpp"

#include <gtest/gtest.h>

namespace tessaline::native {
namespace {

using socket_testing::Fixture;
using socket_testing::HttpClient;

std::shared_ptr<socketio::SocketHandle> connected_handle(Fixture& f) {
    auto message = f.next();
    auto* connected = std::get_if<native::message::SocketConnected>(&message);
    if (connected == nullptr) {
        ADD_FAILURE() << "kind " << message.index();
        return nullptr;
    }
    return std::move(connected->handle);
}

TEST(OutboxDelivery, EachEntryReachesItsRecipientsInQueueOrder) {
    Fixture f;
    HttpClient a(f.test_server->port());
    a.connect("device");
    auto a_handle = connected_handle(f);
    HttpClient b(f.test_server->port());
    b.connect("device");
    auto b_handle = connected_handle(f);
    ASSERT_TRUE(a_handle && b_handle);

    SocketHandles sockets{{a_handle->id(), a_handle}, {b_handle->id(), b_handle}};
    std::vector<hub::HubEmit> outbox;
    outbox.push_back(hub::HubEmit{"to-all", {json::Value(1)}, hub::EveryConnectedSocket{}});
    outbox.push_back(hub::HubEmit{"to-b", {}, std::vector<std::string>{"gone-socket", b_handle->id()}});
    outbox.push_back(hub::HubEmit{"to-both", {json::Value("x")}, std::vector<std::string>{b_handle->id(), a_handle->id()}});
    deliver_outbox(std::move(outbox), sockets);

    EXPECT_EQ(a.get(), "42[\"to-all\",1]\x1e" "42[\"to-both\",\"x\"]");
    EXPECT_EQ(b.get(), "42[\"to-all\",1]\x1e" "42[\"to-b\"]\x1e" "42[\"to-both\",\"x\"]");
}

}  // namespace
}  // namespace tessaline::native
