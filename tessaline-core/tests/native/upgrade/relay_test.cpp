/*
 * Tests which requests the WebSocket relay takes and what it does with the messages it carries. A
 * table checks the choice on bare requests. The other tests open loopback connections to a server
 * whose router has the relay as a layer: a taken upgrade goes to an echo handler inside the
 * process, other requests to the wrapped routes. The echo notes what reached it in a Record and a
 * log sink keeps the relay's lines, so a test can compare what the client saw with what arrived
 * inside. Notes that no reply has confirmed yet are waited for.
 */
#include "native/upgrade/relay.hpp"

#include "http/deferred.hpp"
#include "http/upgrade.hpp"
#include "http/websocket_stream.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "tests/http/test_server.hpp"
#include "tls/certificate.hpp"
#include "tls/server_config.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <tessaline/testing/temp_dir.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaline::native {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Selection

struct SelectionCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    const char* method;
    const char* target;
    const char* upgrade;  // nullptr: no Upgrade header
    bool relayed;
};

class RelaySelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(RelaySelection, TakesOnlyTheUpgradeOfAnExistingSocketIoConnection) {
    const auto& c = GetParam();
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    if (c.upgrade) request.headers.add("Upgrade", c.upgrade);
    EXPECT_EQ(is_relayed_upgrade(request), c.relayed);
}

// The rows fix these rules: the method is GET, the path begins with /socket.io/, and the query has
// one item that is exactly transport=websocket and one that starts with sid=, in either order.
// Items are compared undecoded, so web%73ocket is not taken although it decodes to websocket, and
// xsid=abc is no sid. An empty sid counts. The path is not resolved first, so one with .. in it is
// still taken.
constexpr SelectionCase kSelectionCases[] = {
    {"Relayed", "GET", "/socket.io/?EIO=4&transport=websocket&sid=abc", "websocket", true},
    {"UpgradeInAnyCase", "GET", "/socket.io/?EIO=4&transport=websocket&sid=abc", "WebSocket", true},
    {"EmptySid", "GET", "/socket.io/?transport=websocket&sid=", "websocket", true},
    {"SidFirst", "GET", "/socket.io/?sid=abc&transport=websocket", "websocket", true},
    {"PathThatClimbsOut", "GET", "/socket.io/../api/pair/window/open?transport=websocket&sid=x", "websocket", true},
    {"DirectWebSocketWithoutSid", "GET", "/socket.io/?EIO=4&transport=websocket", "websocket", false},
    {"Polling", "GET", "/socket.io/?EIO=4&transport=polling&sid=abc", "websocket", false},
    {"TransportOnlyAsPrefix", "GET", "/socket.io/?transport=websockets&sid=abc", "websocket", false},
    {"TransportPercentEncoded", "GET", "/socket.io/?transport=web%73ocket&sid=abc", "websocket", false},
    {"SidOnlyInsideAnItem", "GET", "/socket.io/?transport=websocket&xsid=abc", "websocket", false},
    {"NoUpgradeHeader", "GET", "/socket.io/?transport=websocket&sid=abc", nullptr, false},
    {"OtherUpgrade", "GET", "/socket.io/?transport=websocket&sid=abc", "h2c", false},
    {"Post", "POST", "/socket.io/?transport=websocket&sid=abc", "websocket", false},
    {"PathWithoutSlash", "GET", "/socket.io?transport=websocket&sid=abc", "websocket", false},
    {"OtherPath", "GET", "/api/socket.io/?transport=websocket&sid=abc", "websocket", false},
    {"QueryInsideThePathOnly", "GET", "/socket.io/transport=websocket&sid=abc", "websocket", false},
};

INSTANTIATE_TEST_SUITE_P(Table, RelaySelection, ::testing::ValuesIn(kSelectionCases),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The relay over real loopback connections, with a small WebSocket echo as
// the in-process entry.

// What the echo entry saw, in order; the test waits on it.
class Record {
public:
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // Waits until `entry` has been recorded (the limit only keeps a broken
    // build from hanging).
    bool wait_for(const std::string& entry) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so an entry added earlier is found at
        // once. Gives false when the time runs out.
        return changed_.wait_for(lock, 30s, [&] { return contains_locked(entry); });
    }
    // Does not wait. It suits entries that a reply already read by the client proves to be there,
    // or ones that must be absent.
    bool contains(const std::string& entry) {
        std::lock_guard lock(mutex_);
        return contains_locked(entry);
    }

private:
    // The caller holds mutex_; locking it here again would deadlock, as std::mutex is not
    // recursive.
    bool contains_locked(const std::string& entry) const {
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> echo_websocket(http::Request request, std::unique_ptr<http::UpgradedStream> stream,
                                     std::shared_ptr<Record> record) {
    http::WebSocket ws(http::UpgradedAsyncStream(std::move(stream), co_await asio::this_coro::executor));
    // The handshake is answered from the request that the HTTP side has already read. as_tuple
    // returns errors as values, here and below, so that they can be recorded instead of leaving
    // the coroutine as exceptions.
    auto [ec] = co_await ws.async_accept(http::to_beast_request(request), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        record->add("accept failed: " + ec.message());
        co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
        // async_read appends to the buffer; without this the second echo would hold the first
        // message too.
        buffer.clear();
        auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        // After a close from the other side the reason holds its code. Other errors have no code,
        // so they are noted by their message.
        if (rec == websocket::error::closed) {
            record->add("closed " + std::to_string(ws.reason().code));
            co_return;
        }
        if (rec) {
            record->add("ended: " + rec.message());
            co_return;
        }
        std::string message = beast::buffers_to_string(buffer.data());
        bool text = ws.got_text();
        // Noted before the echo is written, so a client that has read its reply can rely on the
        // entry. A message over 64 bytes is noted by its size, such as "binary 1000000 bytes".
        record->add((text ? "text " : "binary ") + (n > 64 ? std::to_string(n) + " bytes" : message));
        // Makes the server send a NOOP of its own; a client's "6" cannot be echoed to get one, as
        // the relay drops it.
        if (text && message == "say 6") {
            ws.text(true);
            co_await ws.async_write(asio::buffer(std::string_view("6")), asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (text && message == "close me") {
            co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        ws.text(text);
        co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    }
}
#pragma GCC diagnostic pop

// The in-process entry: "sid=unknown" is refused as engine.io refuses an
// unknown session, "sid=silent" never answers until the gate opens, any
// other request is accepted as a WebSocket that echoes.
http::Handler echo_entry(std::shared_ptr<Record> record, ShutdownReceiver gate) {
    return [record, gate](http::Request& request) -> http::Response {
        // Noted before any branch, so a missing target entry means that the request never got this
        // far.
        record->add("target " + request.target);
        record->add("peer " + request.peer.to_string());
        auto query = request.query().value_or("");
        if (query.find("sid=unknown") != std::string_view::npos)
            return http::Response::json_text(400, R"({"code":1,"message":"Session ID unknown"})");
        if (query.find("sid=silent") != std::string_view::npos) {
            // The answer is left pending until the gate opens, which the fixture does in its
            // destructor.
            return http::later([gate]() -> asio::awaitable<http::Response> {
                co_await wait_for_shutdown(gate);
                co_return http::Response::empty(400);
            });
        }
        http::Response response = http::Response::empty(101);
        // The handler runs after this function has returned, so it keeps its own copy of the
        // request; a reference would dangle.
        response.upgrade = std::make_shared<http::UpgradeHandler>(http::UpgradeHandler{
            [request, record](std::unique_ptr<http::UpgradedStream> stream) {
                return echo_websocket(request, std::move(stream), record);
            },
            true});
        return response;
    };
}

// The lines a logger writes, as "LEVEL message".
class LineSink final : public spdlog::sinks::sink {
public:
    // This base class does no locking of its own, and lines may be logged on the server's side
    // while the test reads them. The payload is a view without an end mark, so its size is passed.
    void log(const spdlog::details::log_msg& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(spdlog::level::to_string_view(message.level).data()) + " " +
                         std::string(message.payload.data(), message.payload.size()));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class Relay : public ::testing::Test {
protected:
    Relay() {
        // The sink is attached and the level lowered before the server starts, so that its first
        // debug lines are caught.
        logger_ = log_target("tessaline_core::native::upgrade");
        logger_->sinks().push_back(lines_);
        logger_->set_level(spdlog::level::debug);
        server_.emplace(relayed_router());
    }
    ~Relay() override {
        // The order matters. Opening the gate lets a silent answer finish, then the server stops
        // while the members its routes use still exist, and the sink goes last. pop_back removes
        // the right one as long as no other sink was added since.
        gate_.sender.send(true);
        server_.reset();
        logger_->sinks().pop_back();
    }

    // The app's routes behind the relay, whose inner entry is the echo.
    http::Router relayed_router() {
        http::Router router;
        router.get("/api/pair/window/open", [this](http::Request&) {
            opened_window_ = true;
            return http::Response::empty(200);
        });
        router.fallback([](http::Request&) { return http::Response::text(200, "wrapped", "text/plain"); });
        RelaySettings settings;
        settings.answer_limit = 200ms;  // the silent entry's wait, shortened
        router.layer(websocket_relay_layer(echo_entry(record_, gate_.receiver), settings));
        return router;
    }

    struct Client {
        asio::io_context io;
        websocket::stream<asio::ip::tcp::socket> ws{io};
        // Both calls throw on failure, so a constructed client has an open WebSocket.
        Client(std::uint16_t port, const std::string& target) {
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            ws.handshake("127.0.0.1", target);
        }
        std::string read() {
            beast::flat_buffer buffer;
            ws.read(buffer);
            return (ws.got_text() ? "text " : "binary ") + beast::buffers_to_string(buffer.data());
        }
        // The code of the close that ends the connection. (Beast's answer to
        // it may fail: a peer that closes while the client still sends
        // resets the connection.)
        int read_close() {
            // Reads and throws away messages until an error ends the loop, then takes the code
            // from the close frame the peer sent.
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            while (!ec) ws.read(buffer, ec);
            return ws.reason().code;
        }
    };
    Client connect(const std::string& sid = "abc") {
        // Built straight in the caller's variable: an io_context can be neither copied nor moved,
        // so storing the client in a local first would not compile.
        return Client(server_->port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
    }
    // A WebSocket upgrade as an app sends it, written by hand.
    static std::string upgrade_request(std::string_view sid) {
        // Sent through a raw connection, it lets a test read the status line and headers of a
        // refusal, which a WebSocket client turns into an error.
        return fmt::format(
            "GET /socket.io/?EIO=4&transport=websocket&sid={} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
            sid);
    }
    std::vector<std::string> log_lines() { return lines_->lines(); }

    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    ShutdownSignal gate_ = make_shutdown_signal();
    std::atomic<bool> opened_window_ = false;
    Logger logger_;
    std::shared_ptr<LineSink> lines_ = std::make_shared<LineSink>();
    std::optional<testing::TestServer> server_;
};

TEST_F(Relay, CarriesTextAndBinaryMessagesBothWays) {
    auto client = connect();
    client.ws.text(true);
    client.ws.write(asio::buffer(std::string_view("hello")));
    EXPECT_EQ(client.read(), "text hello");
    client.ws.binary(true);
    // The same single character as a NOOP, but binary, so it must come through.
    client.ws.write(asio::buffer(std::string_view("6")));
    EXPECT_EQ(client.read(), "binary 6");
    EXPECT_TRUE(record_->contains("text hello"));
}

TEST_F(Relay, DropsTheAppsNoopButPassesTheServersAndLongerTexts) {
    auto client = connect();
    client.ws.text(true);
    client.ws.write(asio::buffer(std::string_view("6")));
    client.ws.write(asio::buffer(std::string_view("60")));
    // had "6" gone through, its echo would come first
    EXPECT_EQ(client.read(), "text 60");
    client.ws.write(asio::buffer(std::string_view("say 6")));
    EXPECT_EQ(client.read(), "text 6");
    // The echo's answer to "say 6" is not noted, so an entry "text 6" could only come from the
    // client's own.
    EXPECT_FALSE(record_->contains("text 6"));
    auto lines = log_lines();
    // One line, not two: the "6" that the server sent was passed on and is not reported.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug dropped a NOOP a client sent over its WebSocket"), 1);
}

TEST_F(Relay, RelaysOverTls) {
    tessaline::testing::TempDir dir;
    auto identity = tls::load_or_generate_certificate(tls::tls_file_paths(dir.path()), "test", {});
    ASSERT_TRUE(identity);
    testing::TestServer server(relayed_router(), *tls::tls_server_config(*identity));
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, context);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket&sid=abc");
    ws.text(true);
    ws.write(asio::buffer(std::string_view("6")));
    ws.write(asio::buffer(std::string_view("hello")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
    ws.close(websocket::close_code::normal);
    EXPECT_TRUE(record_->wait_for("closed 1000"));
}

TEST_F(Relay, TheAppsCloseReachesTheServer) {
    auto client = connect();
    client.ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "done"));
    // The client's close can finish before the echo has noted it, so this waits.
    EXPECT_TRUE(record_->wait_for("closed 4000"));
}

TEST_F(Relay, TheServersCloseReachesTheApp) {
    auto client = connect();
    client.ws.text(true);
    client.ws.write(asio::buffer(std::string_view("close me")));
    EXPECT_EQ(client.read_close(), 4001);
}

TEST_F(Relay, AMessageOverTheLimitClosesWith1009) {
    auto client = connect();
    client.ws.binary(true);
    std::string largest(1'000'000, 'x');
    // Exactly 1,000,000 bytes must pass both ways; one byte more is refused. The app then gets
    // 1009, while the server behind the relay sees 1001.
    client.ws.write(asio::buffer(largest));
    EXPECT_EQ(client.read(), "binary " + largest);
    client.ws.write(asio::buffer(largest + "x"));
    EXPECT_EQ(client.read_close(), static_cast<int>(websocket::close_code::too_big));
    EXPECT_TRUE(record_->wait_for("closed " + std::to_string(static_cast<int>(websocket::close_code::going_away))));
}

TEST_F(Relay, TheInProcessAnswerToARefusedUpgradePassesThrough) {
    testing::RawClient client(server_->port());
    client.send(upgrade_request("unknown"));
    auto reply = client.read_until(R"("Session ID unknown"})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("content-type: application/json\r\n"), std::string::npos) << reply;
}

TEST_F(Relay, NoAnswerInTimeGives500AndAWarning) {
    testing::RawClient client(server_->port());
    // The entry stays silent past the 200 ms limit, so the relay answers by itself.
    client.send(upgrade_request("silent"));
    auto reply = client.read_until("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning cannot relay a WebSocket upgrade: ")) << lines[0];
    // The log must not show the request's target, since that holds the session id.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("socket.io"), std::string::npos) << line;
        EXPECT_EQ(line.find("sid"), std::string::npos) << line;
    }
}

TEST_F(Relay, AnHttp10UpgradeGets400Empty) {
    testing::RawClient client(server_->port());
    client.send(
        "GET /socket.io/?EIO=4&transport=websocket&sid=abc HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("Content-Length: 0\r\n\r\n")) << reply;
    // The refusal comes from before the inner entry, which noted no target.
    EXPECT_FALSE(record_->contains("target /socket.io/?EIO=4&transport=websocket&sid=abc"));
}

TEST_F(Relay, APathThatClimbsOutReachesOnlyTheInnerEntryAsTheAppsPeer) {
    const std::string target = "/socket.io/../api/pair/window/open?transport=websocket&sid=x";
    Client client(server_->port(), target);
    // The entry must see the app's own address and port, not one that belongs to the relay.
    auto local = client.ws.next_layer().local_endpoint();
    EXPECT_TRUE(record_->contains("target " + target));
    EXPECT_TRUE(record_->contains("peer 127.0.0.1:" + std::to_string(local.port())));
    EXPECT_FALSE(opened_window_);
}

TEST_F(Relay, OtherRequestsReachTheWrappedRoute) {
    testing::RawClient client(server_->port());
    // Lacks the Upgrade header and asks for polling, so the relay leaves it alone. Connection:
    // close makes the server end the connection after its answer.
    client.send("GET /socket.io/?EIO=4&transport=polling&sid=abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_end().ends_with("wrapped"));
    EXPECT_FALSE(record_->contains("target /socket.io/?EIO=4&transport=polling&sid=abc"));
}

}  // namespace
}  // namespace tessaline::native
