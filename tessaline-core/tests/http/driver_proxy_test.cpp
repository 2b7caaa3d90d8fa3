/*
 * Exercises the path from an app request to the driver, first as pure functions over targets and
 * header lists, then over loopback sockets. For forwarding, a raw client talks to a proxy server
 * whose fallback handler consults the driver status and sends through a pooled client to a second
 * test server. The driver client and the upgrade relay are also driven directly, as coroutines
 * handed to run_coro. Pooling is observed from outside, through the idle count and the peer port
 * the driver sees.
 */
#include "http/driver_client.hpp"
#include "http/driver_proxy.hpp"
#include "http/stream_adapter.hpp"
#include "pairing/state_file.hpp"
#include "tests/runtime/run_coro.hpp"
#include "test_server.hpp"
#include "tests/update/scripted_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace tessaline {
namespace {

using http::Headers;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Flattens the headers in stored order with names as spelled, so a plain equality check covers
// order, letter case and repeats at once.
std::vector<std::pair<std::string, std::string>> fields(const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : headers.fields()) out.emplace_back(h.name, h.value);
    return out;
}

// Uses add for each pair, so a name given twice stays as two entries; the repeat and multi-line
// connection cases depend on that.
Headers headers_of(std::vector<std::pair<std::string, std::string>> list) {
    Headers h;
    for (auto& [n, v] : list) h.add(n, v);
    return h;
}

// The name becomes the suffix of the generated test name, so it has to be unique within the suite
// and limited to characters gtest accepts there.
struct ClassCase {
    std::string name;
    std::string target;
    ProxyPathClass expected;
};

class PathClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(PathClasses, ByPathAlone) { EXPECT_EQ(classify_proxy_path(GetParam().target), GetParam().expected); }

// A prefix counts only when the path ends there or goes on with a slash, so "/api?x=1" is Api
// while "/apix" and "/api-docs" are None. Dot segments, plain or percent-encoded, and encoded
// slashes or backslashes give None whatever the prefix: "/socket.io/../api/devices" is neither
// Socket nor Api. Dots inside a longer name, as in "file..txt", and anything after the question
// mark do not trigger that rule.
INSTANTIATE_TEST_SUITE_P(
    Proxy, PathClasses,
    ::testing::Values(ClassCase{"Root", "/", ProxyPathClass::Root},
                      ClassCase{"RootWithQuery", "/?a=b", ProxyPathClass::Root},
                      ClassCase{"QueryWithoutPath", "?a=b", ProxyPathClass::Root},
                      ClassCase{"ApiBare", "/api", ProxyPathClass::Api},
                      ClassCase{"ApiBareWithQuery", "/api?x=1", ProxyPathClass::Api},
                      ClassCase{"ApiDeep", "/api/devices/1", ProxyPathClass::Api},
                      ClassCase{"Apix", "/apix", ProxyPathClass::None},
                      ClassCase{"ApiDocs", "/api-docs", ProxyPathClass::None},
                      ClassCase{"Socket", "/socket.io/?EIO=4&transport=polling", ProxyPathClass::Socket},
                      ClassCase{"SocketBare", "/socket.io", ProxyPathClass::Socket},
                      ClassCase{"SocketX", "/socket.iox", ProxyPathClass::None},
                      ClassCase{"Index", "/index.html", ProxyPathClass::None},
                      ClassCase{"Asterisk", "*", ProxyPathClass::None},
                      ClassCase{"Authority", "host:443", ProxyPathClass::None},
                      ClassCase{"Empty", "", ProxyPathClass::None},
                      ClassCase{"DotDot", "/socket.io/../api/devices", ProxyPathClass::None},
                      ClassCase{"EncodedDotDot", "/socket.io/%2e%2E/internal/pairing", ProxyPathClass::None},
                      ClassCase{"Dot", "/api/./x", ProxyPathClass::None},
                      ClassCase{"TrailingDotDot", "/api/x/..", ProxyPathClass::None},
                      ClassCase{"EncodedSlash", "/socket.io/a%2f..%2finternal", ProxyPathClass::None},
                      ClassCase{"Backslash", "/socket.io/..%5cinternal", ProxyPathClass::None},
                      ClassCase{"DotsInAName", "/api/file..txt", ProxyPathClass::Api},
                      ClassCase{"DotDotInQueryOnly", "/api/x?p=../y", ProxyPathClass::Api}),
    [](const auto& info) { return info.param.name; });

// Input and outcome of one header rewrite. The names in copied are lower case because the rewrite
// lowers them, even where app spells them otherwise.
struct RewriteCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> app;
    bool upgrade;
    std::vector<std::pair<std::string, std::string>> copied;  // what comes before the proxy's own
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

// Appends the proxy's own fields to the expected copy in the exact order they must be sent. The
// null device means no device fields, and the final false selects "http" as the forwarded
// protocol.
TEST_P(Rewrite, CopiesThenTheProxysOwn) {
    const auto& c = GetParam();
    http::PeerInfo peer{boost::asio::ip::make_address("192.168.1.20"), 5000};
    auto out = fields(build_driver_request(headers_of(c.app), c.upgrade, nullptr, "k", peer, false));
    auto expected = c.copied;
    if (c.upgrade) expected.emplace_back("connection", "upgrade");
    expected.emplace_back("x-tessaline-core-key", "k");
    expected.emplace_back("x-forwarded-for", "192.168.1.20");
    expected.emplace_back("x-forwarded-proto", "http");
    EXPECT_EQ(out, expected);
}

// Repeats move up to the first appearance of their name: A=1, B=2, a=3 comes out as a=1, a=3, b=2.
// Names the proxy sets itself are dropped from the app's list in any letter case, so the app
// cannot supply its own device id or core key. A name listed in Connection is dropped as well, but
// a Connection value holding a control byte lists nothing, which is why x-trace survives there.
// Upgrade is kept only for an upgrade request, even though Connection lists it.
INSTANTIATE_TEST_SUITE_P(
    Proxy, Rewrite,
    ::testing::Values(
        RewriteCase{"RepeatsGroupedByFirstAppearance",
                    {{"A", "1"}, {"B", "2"}, {"a", "3"}},
                    false,
                    {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
        RewriteCase{"SpoofedNamesInAnyCase",
                    {{"X-Tessaline-Device-Id", "evil"}, {"x-FORWARDED-for", "6.6.6.6"}, {"X-Tessaline-Core-Key", "e"}},
                    false,
                    {}},
        RewriteCase{"ConnectionListedNames",
                    {{"Connection", "keep-alive, X-Trace"}, {"x-trace", "1"}, {"Keep-Alive", "5"}, {"x-b", "2"}},
                    false,
                    {{"x-b", "2"}}},
        RewriteCase{"ConnectionNotVisibleAsciiListsNothing",
                    {{"connection", "x-trace\x01"}, {"x-trace", "1"}},
                    false,
                    {{"x-trace", "1"}}},
        RewriteCase{"HopByHopNames",
                    {{"te", "trailers"},
                     {"trailer", "x"},
                     {"transfer-encoding", "chunked"},
                     {"proxy-connection", "x"},
                     {"proxy-authenticate", "x"},
                     {"proxy-authorization", "x"},
                     {"host", "h"},
                     {"authorization", "Bearer t"},
                     {"cookie", "c=1"},
                     {"expect", "100-continue"}},
                    false,
                    {{"host", "h"}, {"authorization", "Bearer t"}, {"cookie", "c=1"}, {"expect", "100-continue"}}},
        RewriteCase{"UpgradeHeaderWithoutUpgradeRequest", {{"upgrade", "websocket"}, {"x", "1"}}, false, {{"x", "1"}}},
        RewriteCase{"UpgradeListedKeepsTheUpgradeHeader",
                    {{"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-key", "k"}},
                    true,
                    {{"upgrade", "websocket"}, {"sec-websocket-key", "k"}}}),
    [](const auto& info) { return info.param.name; });

// The word is looked for among the comma-separated pieces of every connection field, trimmed and
// without regard to case, so " UPGRADE " on a second field counts. The upgrade header only has to
// be present, since an empty value passes. A connection value with a byte outside visible ASCII
// contributes no pieces.
TEST(ProxyRewrite, UpgradeTakesAConnectionPieceAndAnUpgradeHeader) {
    EXPECT_TRUE(is_upgrade_request(headers_of({{"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}})));
    EXPECT_TRUE(is_upgrade_request(headers_of({{"connection", "close"}, {"connection", " UPGRADE "}, {"upgrade", ""}})));
    EXPECT_FALSE(is_upgrade_request(headers_of({{"upgrade", "websocket"}})));
    EXPECT_FALSE(is_upgrade_request(headers_of({{"connection", "upgrade"}})));
    EXPECT_FALSE(is_upgrade_request(headers_of({{"connection", "upgrade\x7F"}, {"upgrade", "websocket"}})));
}

TEST(ProxyRewrite, DeviceHeadersAndTheIpv6Peer) {
    pairing::PairedDevice device;
    device.device_id = "d-1";
    // Mixes a space, a hash sign, a two-byte UTF-8 letter and the punctuation that many
    // percent-encoders leave alone.
    device.device_name = "Shop tablet #2 \xC3\xA9-._~";
    http::PeerInfo peer{boost::asio::ip::make_address("2001:db8:0:0:0:0:0:1"), 5000};
    auto out = fields(build_driver_request({}, false, &device, "k", peer, true));
    // Device fields sit between the core key and the forwarding fields. In the name everything but
    // letters and digits is encoded byte by byte, so the accented letter becomes %C3%A9 and even
    // "-._~" is escaped. The peer address appears in its compressed IPv6 form.
    std::vector<std::pair<std::string, std::string>> expected{
        {"x-tessaline-core-key", "k"},
        {"x-tessaline-device-id", "d-1"},
        {"x-tessaline-device-name", "Shop%20tablet%20%232%20%C3%A9%2D%2E%5F%7E"},
        {"x-forwarded-for", "2001:db8::1"},
        {"x-forwarded-proto", "https"}};
    EXPECT_EQ(out, expected);

    device.device_id = "d\n1";  // not a header value: left out, the name still goes
    auto without_id = fields(build_driver_request({}, false, &device, "k", peer, true));
    // Four are left: core key, device name and the two forwarding fields. The size is asserted so
    // that the indexing below cannot run past the end, and the name has moved up to index 1.
    ASSERT_EQ(without_id.size(), 4u);
    EXPECT_EQ(without_id[1].first, "x-tessaline-device-name");
}

// Answers follow looser rules than requests: x-listed stays although Connection lists it, Upgrade
// stays without any upgrade flag, and names keep the driver's spelling. Connection itself is still
// removed.
TEST(ProxyAnswer, LosesHopByHopKeepsUpgradeAndListedNames) {
    auto out = fields(driver_answer_headers(headers_of({{"Connection", "x-listed"},
                                                         {"Keep-Alive", "5"},
                                                         {"Transfer-Encoding", "chunked"},
                                                         {"Upgrade", "websocket"},
                                                         {"x-listed", "1"},
                                                         {"Content-Type", "text/plain"}})));
    std::vector<std::pair<std::string, std::string>> expected{
        {"Upgrade", "websocket"}, {"x-listed", "1"}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(out, expected);
}

// A stand-in driver on loopback: "/" answers with the peer port of the
// connection it came on and the core key it was given.
http::Router driver_router() {
    http::Router router;
    // The peer port identifies the driver-side connection, so two equal answers prove reuse.
    // Without a core key the text would end after the space.
    router.get("/", [](http::Request& r) {
        return http::Response::text(
            200, std::to_string(r.peer.port) + " " + std::string(r.headers.find("x-tessaline-core-key").value_or("")),
            "text/plain");
    });
    return router;
}

// Runs a proxy in front of the given port with a chosen driver status. The client's initializer
// runs before the constructor body, which stores that same client in the state, so tests can
// inspect the pool the handler uses. Members go in reverse order, so the server is destroyed
// before the state and the client.
struct ProxyFixture {
    explicit ProxyFixture(std::uint16_t code, std::uint16_t port) {
        auto [tx, rx] = watch_channel<DriverStatus>(DriverStatus{code, port});
        status = std::make_shared<WatchSender<DriverStatus>>(std::move(tx));
        state.driver.driver_status = std::move(rx);
        state.driver.core_key = std::make_shared<const std::string>("core-key");
        state.http_client = client;
        state.server_info = std::make_shared<ServerInfo>();
        http::Router router;
        // The handler takes a copy of the state here, so each field must be set before this line;
        // a later assignment to the fixture's state would not reach it.
        router.fallback([s = state](http::Request& r) { return proxy_to_driver(s, r); }, http::BodyPolicy::stream());
        // Held in an optional because the server can only be built once the router is complete.
        server.emplace(std::move(router));
    }
    ~ProxyFixture() { client->close_idle(); }
    std::shared_ptr<http::DriverClient> client = http::new_driver_client();
    std::shared_ptr<WatchSender<DriverStatus>> status;
    AppState state;
    std::optional<testing::TestServer> server;
};

// Opens a fresh connection to the proxy on each call and asks for it to be closed, which is what
// lets the read to the end finish. Reuse seen by the driver therefore comes from the proxy's pool,
// not from the app side.
std::string get_root(std::uint16_t port) {
    testing::RawClient c(port);
    c.send("GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    return c.read_to_end();
}

TEST(ProxyForwarding, DegradedStillForwardsOnAPooledConnection) {
    testing::TestServer driver(driver_router());
    ProxyFixture proxy(2, driver.port());
    auto first = get_root(proxy.server->port());
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
    // The leading space ties the match to the text after the port in the body, showing that the
    // key from the state reached the driver.
    EXPECT_NE(first.find(" core-key"), std::string::npos);
    EXPECT_EQ(proxy.client->idle_count(driver.port()), 1u);
    auto second = get_root(proxy.server->port());
    // the same driver connection both times: the same peer port
    auto body = [](const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); };
    EXPECT_EQ(body(first), body(second));
    // Still one: the second exchange took the idle connection and gave it back instead of adding
    // another.
    EXPECT_EQ(proxy.client->idle_count(driver.port()), 1u);
}

struct StateCase {
    std::string name;
    std::uint16_t code;
    bool forwarded;
};

class DriverStates : public ::testing::TestWithParam<StateCase> {};

// The driver is listening in every case, so a 503 here can only come from the status check and not
// from a failed connection.
TEST_P(DriverStates, ForwardOnlyWhileRunningOrDegraded) {
    testing::TestServer driver(driver_router());
    ProxyFixture proxy(GetParam().code, driver.port());
    auto answer = get_root(proxy.server->port());
    if (GetParam().forwarded) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
        EXPECT_TRUE(answer.ends_with("{\"error\":\"machine driver unavailable\"}")) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, DriverStates,
                         ::testing::Values(StateCase{"Starting", 0, false}, StateCase{"Running", 1, true},
                                           StateCase{"Degraded", 2, true}, StateCase{"Restarting", 3, false},
                                           StateCase{"Stopped", 4, false}),
                         [](const auto& info) { return info.param.name; });

TEST(DriverClientTest, SendsAServerMadeBodyAndReadsTheAnswer) {
    http::Router router;
    router.put("/internal/pairing", [](http::Request& r) {
        return http::Response::text(200, std::to_string(r.body.size()) + " " + r.body, "text/plain");
    });
    testing::TestServer driver(std::move(router));
    auto client = http::new_driver_client();
    // The client and port are parameters rather than captures, so they are copied into the
    // coroutine frame and do not depend on the lambda object.
    auto body = testing::run_coro([](std::shared_ptr<http::DriverClient> c, std::uint16_t port) -> asio::awaitable<std::string> {
        http::DriverRequest request;
        request.method = "PUT";
        request.target = "/internal/pairing";
        request.headers.add("content-type", "application/json");
        request.headers.add("content-length", "2");
        request.body = http::text_body_reader("{}");
        // The declared length agrees with both the content-length header and the two bytes of
        // "{}".
        request.length = 2;
        auto answer = co_await c->send(port, std::move(request));
        if (!answer) co_return "failed: " + answer.error().text;
        std::string text = std::to_string(answer->status) + " ";
        while (answer->body) {
            auto piece = co_await answer->body->next();
            // An error and the end of the body both stop the loop; an answer cut short would show
            // up as a text mismatch below.
            if (!piece || !*piece) break;
            text += **piece;
        }
        c->close_idle();  // its sockets go with this runtime
        co_return text;
    }(client, driver.port()));
    // The first number is the status, and "2 {}" is the driver's echo of the body size and body.
    EXPECT_EQ(body, "200 2 {}");
}

// Builds a PUT whose header and length field both come from the body size. Both are read before
// the body is moved into its reader; "{}" gives 2 and an empty string gives 0.
http::DriverRequest put_pairing(std::string body, std::chrono::milliseconds head_limit) {
    http::DriverRequest request;
    request.method = "PUT";
    request.target = "/internal/pairing";
    request.headers.add("content-length", std::to_string(body.size()));
    request.length = body.size();
    request.body = http::text_body_reader(std::move(body));
    request.head_limit = head_limit;
    return request;
}

TEST(DriverClientTest, AHeadNotInWithinItsLimitFailsTheExchange) {
    update::ScriptedServer driver([](const std::string&) { return update::ScriptedServer::Answer{"", true}; });
    auto client = http::new_driver_client();
    auto text = testing::run_coro([](std::shared_ptr<http::DriverClient> c, std::uint16_t port) -> asio::awaitable<std::string> {
        auto answer = co_await c->send(port, put_pairing("{}", std::chrono::milliseconds(50)));
        co_return answer ? "answered " + std::to_string(answer->status) : answer.error().text;
    }(client, driver.port()));
    EXPECT_EQ(text, "deadline has elapsed");
    // One recorded head shows the request did arrive and was sent once, so the failure is the 50
    // ms wait for an answer and not the connect.
    EXPECT_EQ(driver.heads().size(), 1u);
    // A connection whose exchange timed out is not returned to the pool.
    EXPECT_EQ(client->idle_count(driver.port()), 0u);
}

// A caller that takes the head alone leaves the driver's connection mid-answer:
// only an answer read to its end frees the connection for another request.
// (Without a request body: one whose last write the answer overtook keeps
// its connection out of the pool too, by a race the test would not steer.)
TEST(DriverClientTest, AnAnswerBodyLeftUnreadKeepsItsConnectionOutOfThePool) {
    http::Router router;
    router.put("/internal/pairing", [](http::Request&) { return http::Response::text(200, "taken", "text/plain"); });
    testing::TestServer driver(std::move(router));
    auto client = http::new_driver_client();
    auto idle = testing::run_coro([](std::shared_ptr<http::DriverClient> c, std::uint16_t port) -> asio::awaitable<std::string> {
        std::string idle;
        // The unread pass has to come first: it leaves 0 idle, then the pass that reads to the end
        // leaves 1, giving "01". In the other order the unread pass would start from the pooled
        // connection.
        for (bool read_body : {false, true}) {
            auto answer = co_await c->send(port, put_pairing("", std::chrono::seconds(30)));
            if (!answer) co_return "failed: " + answer.error().text;
            while (read_body && answer->body) {
                auto piece = co_await answer->body->next();
                if (!piece || !*piece) break;
            }
            // The reader is dropped before counting in both passes, so the two digits differ only
            // by whether the body was read.
            answer->body.reset();
            idle += std::to_string(c->idle_count(port));
        }
        c->close_idle();  // its sockets go with this runtime
        co_return idle;
    }(client, driver.port()));
    EXPECT_EQ(idle, "01");
}

TEST(ProxyForwarding, ARefusedConnectionIs503) {
    std::uint16_t closed_port;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this scope,
        // leaving a port number with no listener behind it.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    // Status 1 passes the status check, so the 503 has to come from the refused connection.
    ProxyFixture proxy(1, closed_port);
    auto answer = get_root(proxy.server->port());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
}

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::string> read_to_end(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        // With as_tuple the end of the stream arrives as an error code instead of an exception, so
        // the bytes gathered so far can be returned.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return out;
        out.append(buf, n);
    }
}
#pragma GCC diagnostic pop

// Each end of the relay is a real loopback connection; the test plays the
// app and the driver on their far ends.
asio::awaitable<std::string> half_close_script() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    // Makes one connected pair. Connecting before accepting works because the listening socket
    // queues the finished connection, and running the calls one after the other keeps each accept
    // matched to its own connect.
    auto connected = [&]() -> asio::awaitable<std::pair<tcp::socket, tcp::socket>> {
        tcp::socket near(ex);
        co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto far = co_await acceptor.async_accept(asio::use_awaitable);
        co_return std::pair{std::move(near), std::move(far)};
    };
    // The test keeps the near ends, app and driver, and the far ends move into the relay.
    auto [app, app_side] = co_await connected();
    auto [driver, driver_side] = co_await connected();
    // what the app sent past its request, and the driver past its 101
    auto relay = relay_driver_upgrade_task(
        std::make_unique<http::StreamAdapter<tcp::socket>>(std::move(app_side), "early "),
        std::make_unique<http::StreamAdapter<tcp::socket>>(std::move(driver_side), "ahead "));
    auto script = [&]() -> asio::awaitable<std::string> {
        std::string seen;
        co_await asio::async_write(app, asio::buffer(std::string_view("hello")), asio::use_awaitable);
        // Eleven bytes are "early " (6) plus "hello" (5). The read completes only when the buffer
        // is full, so it waits for the buffered prefix and the live bytes, in that order.
        std::string got(11, '\0');
        co_await asio::async_read(driver, asio::buffer(got), asio::use_awaitable);
        seen += got;
        // Closes only the sending half; app must remain readable for the reply that follows.
        app.shutdown(tcp::socket::shutdown_send);
        // the driver reads its end while its own direction still goes on
        seen += "|" + co_await read_to_end(driver) + "|";
        // Written only after the driver has seen the end of the app's data, so it arrives only if
        // the relay keeps the opposite direction open.
        co_await asio::async_write(driver, asio::buffer(std::string_view("late reply")), asio::use_awaitable);
        // Ends the second direction, which lets the read on app reach its end.
        driver.shutdown(tcp::socket::shutdown_send);
        seen += co_await read_to_end(app);
        co_return seen;
    };
    // Runs both at once and waits for both, so the relay also has to finish by itself once each
    // direction has ended. The result is the script's text.
    co_return co_await (std::move(relay) && script());
}

// Nothing stands between the two bars because the driver got no bytes after the first eleven, just
// the end of the stream. "ahead " was buffered on the driver's side and must precede the late
// reply.
TEST(ProxyRelay, OneDirectionsEndHalfClosesTheOtherSide) {
    EXPECT_EQ(testing::run_coro(half_close_script()), "early hello||ahead late reply");
}

}  // namespace
}  // namespace tessaline
