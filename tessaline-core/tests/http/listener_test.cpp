#include "http/deferred.hpp"
#include "http/listener.hpp"
#include "http/upgrade.hpp"
#include "tests/http/test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace tessaline::http {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client for one raw exchange.
struct RawClient {
    boost::asio::io_context io;
    tcp::socket socket{io};
    explicit RawClient(std::uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
    void send(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
    std::string read_until(std::string_view marker) {
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(data), std::string(marker));
        return data;
    }
    std::string read_to_end() {
        boost::system::error_code ec;
        boost::asio::read(socket, boost::asio::dynamic_buffer(data), ec);
        return data;
    }
    std::string data;
};

Router sample() {
    Router router;
    router.get("/peer", [](Request& r) { return Response::text(200, r.peer.to_string(), "text/plain"); });
    router.post("/echo", [](Request& r) { return Response::text(200, r.body, "text/plain"); });
    router.get("/later", [](Request&) {
        return later([]() -> boost::asio::awaitable<Response> {
            co_await sleep_for(20ms);
            co_return Response::text(200, "waited", "text/plain");
        });
    });
    router.get("/upgrade", [](Request&) {
        Response r = Response::empty(101);
        r.headers.add("connection", "upgrade");
        r.headers.add("upgrade", "echo");
        r.upgrade = std::make_shared<UpgradeHandler>(UpgradeHandler{
            [](std::unique_ptr<UpgradedStream> stream) -> boost::asio::awaitable<void> {
                std::string pending = stream->take_leftover();
                char buffer[256];
                for (;;) {
                    if (!pending.empty()) {
                        std::string reply = "echo:" + pending;
                        co_await stream->write(boost::asio::buffer(reply));
                        pending.clear();
                    }
                    auto n = co_await stream->read_some(boost::asio::buffer(buffer));
                    if (n == 0) break;
                    pending.assign(buffer, n);
                }
            }});
        return r;
    });
    return router;
}

TEST(Listener, HandlersSeeThePeerAddressWithTheClientsPort) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    auto local = client.socket.local_endpoint();
    client.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_NE(reply.find("127.0.0.1:" + std::to_string(local.port())), std::string::npos) << reply;
}

TEST(Listener, KeepAliveDeferredAnswersAndExpectContinue) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_until("waited").find("HTTP/1.1 200 OK"), std::string::npos);
    client.data.clear();
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(client.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    client.send("hello");
    EXPECT_NE(client.read_until("hello").find("200 OK"), std::string::npos);
}

TEST(Listener, Http10ClosesAfterTheAnswer) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    client.send("GET /peer HTTP/1.0\r\n\r\n");
    auto reply = client.read_to_end();  // ends: the server closed the connection
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK")) << reply;
}

TEST(Listener, UpgradeHandsTheConnectionOverWithBytesAlreadySent) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    // the first bytes of the new protocol come in the same packet as the request
    client.send("GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly");
    auto head = client.read_until("echo:early");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols")) << head;
    client.data.clear();
    client.send("later");
    EXPECT_EQ(client.read_until("echo:later").substr(0, 10), "echo:later");
}

TEST(Listener, MalformedRequestEndsOnlyThatConnection) {
    testing::TestServer server(sample());
    RawClient bad(server.port());
    bad.send("NOT HTTP AT ALL\r\n\r\n");
    bad.read_to_end();
    RawClient good(server.port());
    good.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(good.read_to_end().starts_with("HTTP/1.1 200 OK"));
}

TEST(Listener, BindFailureNamesHostAndPort) {
    boost::asio::io_context io;
    auto first = bind_listener(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto second = bind_listener(io.get_executor(), "127.0.0.1", first->port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(first->port));
}

TEST(Listener, ShutdownClosesTheListener) {
    auto port = [] {
        testing::TestServer server(sample());
        return server.port();
    }();
    RawClient* client = nullptr;
    EXPECT_THROW(client = new RawClient(port), boost::system::system_error);
    delete client;
}

}  // namespace
}  // namespace tessaline::http

namespace tessaline::http {
namespace {

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

TEST(Http2, ASlowAnswerDoesNotHoldUpTheOtherStreams) {
    Router router;
    router.get("/slow", [](Request&) {
        return later([]() -> boost::asio::awaitable<Response> {
            co_await sleep_for(400ms);
            co_return Response::text(200, "slow", "text/plain");
        });
    });
    router.get("/fast", [](Request&) { return Response::text(200, "fast", "text/plain"); });
    testing::TestServer server(std::move(router));
    // one session, two streams: the answers come in the order they finished
    std::string script =
        "const c=require('http2').connect('http://127.0.0.1:" + std::to_string(server.port()) + "');"
        "const get=p=>new Promise(r=>{const q=c.request({':path':p});let b='';q.on('data',d=>b+=d);"
        "q.on('end',()=>{console.log(b);r()});q.end()});"
        "Promise.all([get('/slow'),get('/fast')]).then(()=>c.close());";
    EXPECT_EQ(run_command("node -e \"" + script + "\""), "fast\nslow\n");
}

}  // namespace
}  // namespace tessaline::http
