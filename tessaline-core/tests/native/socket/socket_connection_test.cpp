// The connection handler and the answers behind a real socket.io server, with
// the machine service's inbox read by the test.
#include "native/socket/app_events.hpp"
#include "native/socket/app_reply.hpp"

#include "pairing/state_file.hpp"
#include "tests/native/socket/socket_fixture.hpp"
#include "tests/http/test_server.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/socketio/test_clients.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::native {
namespace {

using socket_testing::Fixture;
using socket_testing::HttpClient;
namespace msg = native::message;
using namespace std::chrono_literals;

// Moves one kind out of the next message. A wrong kind is first reported with its index, because
// the std::get that follows throws and would not say what came instead.
template <typename M>
M take(native::ServiceMessage message) {
    EXPECT_TRUE(std::holds_alternative<M>(message)) << "kind " << message.index();
    return std::get<M>(std::move(message));
}

TEST(SocketConnection, PostsSocketConnectedBeforeItsEventsAndSocketGoneOnce) {
    Fixture f;
    HttpClient client(f.test_server->port());
    auto connected = client.connect("device");
    ASSERT_TRUE(connected.starts_with("40{\"sid\":\"")) << connected;
    // The answer starts with 40{"sid":" which is 10 characters, and the id is the 16 after them.
    auto socket_id = connected.substr(10, 16);

    auto hello = take<msg::SocketConnected>(f.next());
    EXPECT_EQ(hello.socket, (native::AppSocket{socket_id, "dev-1", "Phone"}));
    ASSERT_TRUE(hello.handle);
    EXPECT_EQ(hello.handle->id(), socket_id);

    // One post carries two packets, parted by the byte 1e. The literals are split after it because
    // the 4 that follows is a hex digit and would be read as part of the escape.
    EXPECT_EQ(client.post("42[\"close\",\"COM1\"]\x1e" "42[\"writeln\",\"COM1\",\"$X\"]"), "ok");
    EXPECT_EQ(take<msg::ClosePort>(f.next()).port, "COM1");
    EXPECT_TRUE(take<msg::Write>(f.next()).newline);

    // A socket.io disconnect from the app; the empty inbox at the end shows that no second
    // SocketGone follows it.
    EXPECT_EQ(client.post("41"), "ok");
    EXPECT_EQ(take<msg::SocketGone>(f.next()).socket_id, socket_id);
    EXPECT_EQ(client.get(), "1");
    EXPECT_EQ(f.inbox.size(), 0u);
}

TEST(SocketConnection, TwoSocketsOfOneDeviceGetTheirOwnIds) {
    Fixture f;
    HttpClient first(f.test_server->port()), second(f.test_server->port());
    first.connect("device");
    second.connect("device");
    auto a = take<msg::SocketConnected>(f.next()).socket;
    auto b = take<msg::SocketConnected>(f.next()).socket;
    EXPECT_NE(a.socket_id, b.socket_id);
    EXPECT_EQ(a.device_id, b.device_id);
    EXPECT_EQ(a.device_name, b.device_name);
}

TEST(SocketConnection, DisconnectsASocketWithoutADeviceAndPostsNothing) {
    Fixture f;
    HttpClient client(f.test_server->port());
    auto answer = client.connect("anonymous=1");
    // The disconnect may come along with the connect answer or after it, so a second poll is made
    // when the first lacks it.
    if (!answer.ends_with("41")) answer = client.get();
    EXPECT_TRUE(answer.ends_with("41")) << answer;
    EXPECT_EQ(f.inbox.size(), 0u);
    EXPECT_EQ(client.get(), "1");
}

TEST(SocketConnection, AnswersAnAcknowledgementOnceAndADroppedOneNever) {
    Fixture f;
    HttpClient client(f.test_server->port());
    client.connect("device");
    auto handle = take<msg::SocketConnected>(f.next()).handle;

    // The digits after 42 are acknowledgement ids: 7 for job:check, 8 for open. The answer to 7
    // comes back as 437, with the values of the first call; the second call sends nothing.
    EXPECT_EQ(client.post("427[\"job:check\"]\x1e" "428[\"open\",\"COM1\"]"), "ok");
    auto check = take<msg::JobRequest>(f.next());
    EXPECT_TRUE(check.argument.is_null());
    check.ack(json::Array{json::Value(), json::Value("first")});
    check.ack(json::Array{json::Value("second")});
    { auto dropped = take<msg::OpenPort>(f.next()); }
    // An event sent last gives the poll something to return and marks the end: an answer to 8
    // would show up before it.
    emit_to_app(*handle, "after", {});
    EXPECT_EQ(client.get(), "437[null,\"first\"]\x1e" "42[\"after\"]");
}

TEST(SocketConnection, AnEventWithoutAnAcknowledgementIdIsAnsweredWithNothing) {
    Fixture f;
    HttpClient client(f.test_server->port());
    client.connect("device");
    auto handle = take<msg::SocketConnected>(f.next()).handle;
    EXPECT_EQ(client.post("42[\"forget\",\"COM1\"]"), "ok");
    // Without an id there is nothing to address an answer to, so calling the acknowledgement sends
    // no packet.
    take<msg::ForgetMachine>(f.next()).ack(json::Array{json::Value("refused")});
    emit_to_app(*handle, "after", {});
    EXPECT_EQ(client.get(), "42[\"after\"]");
}

TEST(SocketConnection, ReadsNoFurtherEventsWhileItsLimitOfMessagesWaits) {
    Fixture f(2);
    HttpClient client(f.test_server->port());
    client.connect("device");
    take<msg::SocketConnected>(f.next());
    // On its own thread, since the post may get no answer until the later events are read, which
    // needs this thread to drop messages.
    std::jthread poster([&] {
        EXPECT_EQ(client.post("42[\"list\",1]\x1e" "42[\"list\",2]\x1e" "42[\"list\",3]\x1e" "42[\"list\",4]"), "ok");
    });
    // Declared after the thread, so it is destroyed before the join and its tokens are free by
    // then if the test ends early.
    std::vector<native::ServiceMessage> held;
    held.push_back(f.next());
    held.push_back(f.next());
    EXPECT_EQ(f.inbox.size(), 0u);
    held.erase(held.begin());  // handled: the third may come
    held.push_back(f.next());
    EXPECT_EQ(f.inbox.size(), 0u);
    // Frees both places, so the fourth event can come.
    held.clear();
    take<msg::ListPorts>(f.next());
}

TEST(SocketConnection, LogsItsComingAndGoingAndWhatCouldNotReachAClosedSocket) {
    Fixture f;
    testing::LogCapture log("tessaline_core::native::socket");
    HttpClient client(f.test_server->port());
    client.connect("device");
    auto hello = take<msg::SocketConnected>(f.next());
    const auto& id = hello.socket.socket_id;
    EXPECT_EQ(client.post("421[\"job:check\"]"), "ok");
    auto check = take<msg::JobRequest>(f.next());
    EXPECT_EQ(client.post("41"), "ok");
    take<msg::SocketGone>(f.next());
    // Two late answers are given, but the log below has one line for them: the second call leaves
    // none.
    check.ack(json::Array{json::Value("late")});
    check.ack(json::Array{json::Value("later")});
    emit_to_app(*hello.handle, "serialport:read", {json::Value("ok")});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG Phone connected (" + id + ")",
                               "DEBUG an app disconnected (" + id + ")",
                               "DEBUG cannot answer an app: the socket has closed",
                               "DEBUG cannot send serialport:read to an app: the socket has closed",
                           }));
    client.get();
}

}  // namespace
}  // namespace tessaline::native
