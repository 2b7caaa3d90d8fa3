/*
 * Runs the socket.io server behind a real HTTP server on a local port and drives it with polling
 * and WebSocket clients. The fixture sets up one root namespace whose handlers write what they see
 * into a shared record; the tests send raw packets, wait until the record shows the effect, then
 * compare answers, close reasons and counts. Polling has to follow an order: a handshake gives the
 * session id, a POST of "40" joins the namespace, and a later GET fetches its answer. When a test
 * ends, the fixture closes the remaining sessions and expects the count to fall to zero.
 */
#include "socketio/server.hpp"

#include "tests/http/test_server.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/socketio/test_clients.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaline::socketio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// What the namespace saw, filled on the sessions' strands and read by the test.
struct Record {
    // Handlers change the members under this lock and then notify, while wait tests its condition
    // under the same lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> disconnects;
    std::vector<SocketHandle> sockets;
    std::vector<std::string> events;  // of "hold" and "next"
    bool resumed = false;

    // Blocks without a time limit, so a condition that is never met hangs the test instead of
    // failing it. The predicate runs with the mutex held and must not lock it again. It is tested
    // before the first sleep, so a change made earlier is not missed.
    template <typename Predicate>
    void wait(Predicate done) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done(*this); });
    }
};

using Middleware = decltype(Namespace::middleware);

// Admits "token=good" and attaches a device.
std::expected<void, std::string> good_token(const http::Request& first, Extensions& ext) {
    // The request is the session's handshake, also when a later CONNECT is judged: the POST that
    // carries "40" has just the session id in its target, yet the token is still found. The error
    // text reaches the client as the message of the connect error.
    if (first.target.find("token=good") == std::string::npos) return std::unexpected("Unauthorized");
    ext.set(std::string("device"));
    return {};
}

using Owner = decltype(Namespace::owner);

struct Fixture {
    explicit Fixture(Settings settings = {}, Middleware middleware = good_token, Owner owner = {})
        : record(std::make_shared<Record>()) {
        // The handlers share ownership of the record instead of pointing at the fixture, so one
        // that still runs late has a valid record to write to.
        auto rec = record;
        Namespace root;
        root.middleware = std::move(middleware);
        root.owner = std::move(owner);
        root.on_connection = [rec](Socket& socket) {
            // Shows that what the middleware attached has reached the socket.
            ASSERT_NE(socket.extensions().get<std::string>(), nullptr);
            // Calls its ack twice on purpose: the client must get one answer. The first call
            // passes a copy because the second moves the arguments away.
            socket.on("echo-twice", [](json::Array args, Ack ack) {
                ack(args);
                ack(std::move(args));
            });
            // "hold" pauses the socket's reading; "next" must wait for the resume.
            socket.on("hold", [rec, handle = socket.handle()](json::Array, Ack) {
                // Pauses before it records "hold". A test resumes as soon as it sees the record,
                // and in the reverse order that resume could come before the pause and leave the
                // socket paused.
                handle.pause_reading();
                std::lock_guard lock(rec->mutex);
                rec->events.emplace_back("hold");
                rec->changed.notify_all();
            });
            socket.on("next", [rec](json::Array, Ack) {
                std::lock_guard lock(rec->mutex);
                EXPECT_TRUE(rec->resumed) << "an event was read while reading was paused";
                rec->events.emplace_back("next");
                rec->changed.notify_all();
            });
            socket.on_disconnect([rec](std::string_view reason) {
                std::lock_guard lock(rec->mutex);
                rec->disconnects.emplace_back(reason);
                rec->changed.notify_all();
            });
            // Published after the handlers are registered, so a test that sees the socket here can
            // count on them.
            std::lock_guard lock(rec->mutex);
            rec->sockets.push_back(socket.handle());
            rec->changed.notify_all();
        };
        // The server is built inside the callback because it needs the executor that the test
        // server supplies. The callback refers to locals of this constructor and moves the
        // namespace out, so it has to run once, before the constructor returns.
        test_server = std::make_unique<testing::TestServer>([&](const asio::any_io_executor& executor) {
            server = std::make_shared<Server>(executor, std::move(root), settings);
            http::Router router;
            router.fallback([s = server](http::Request& r) { return s->handle(r); }, Server::body_policy());
            return router;
        });
    }
    ~Fixture() {
        server->close_all();
        // Closing finishes on the server's threads, so this polls for it, at most 500 times 10 ms,
        // or about five seconds.
        for (int i = 0; i < 500 && server->session_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server->session_count(), 0u);
        record->sockets.clear();  // they hold the sessions, which hold the namespace, which holds the record
    }

    // Members are destroyed from last to first, so their order here matters: the fixture lets go
    // of the server before the test server, and of the record last.
    std::shared_ptr<Record> record;
    std::unique_ptr<testing::TestServer> test_server;  // the runtime outlives the server
    std::shared_ptr<Server> server;
};

using testing::HttpClient;

// The 7 is the length of "sid":" with its quotes, and an id is taken as 16 characters. The body
// must hold an id, so a test that may be refused checks the status first.
std::string sid_of(const std::string& open) {
    auto at = open.find("\"sid\":\"") + 7;
    return open.substr(at, 16);
}

// A polling session whose socket has connected: its target and its socket
// (the connect answer is still to be polled).
std::pair<std::string, SocketHandle> connect_polling(Fixture& f, HttpClient& client) {
    // In "40" the 4 is an engine.io message and the 0 a socket.io CONNECT. The wait is for the
    // connection handler, which runs apart from this thread. The first recorded socket is
    // returned, so call this before the fixture has any other.
    auto sid = sid_of(client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&token=good").body());
    auto target = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
    client.send(bhttp::verb::post, target, "40");
    f.record->wait([](Record& r) { return !r.sockets.empty(); });
    return {target, f.record->sockets.front()};
}

TEST(SocketioServer, AnswersAnAckOnceAndRunsTheDisconnectHandlerOnce) {
    Fixture f;
    HttpClient client(f.test_server->port());
    auto open = client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&token=good");
    ASSERT_EQ(open.result_int(), 200);
    auto sid = sid_of(open.body());
    auto target = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
    EXPECT_EQ(client.send(bhttp::verb::post, target, "40").body(), "ok");
    auto connected = client.send(bhttp::verb::get, target).body();
    ASSERT_TRUE(connected.starts_with("40{\"sid\":\"")) << connected;
    EXPECT_NE(connected.substr(9, 16), sid);

    // One body with two packets: 4, 2 and 17 are message, event and ack id, and "41" leaves the
    // namespace. The answer is "4317[1,\"a\"]", with 3 for an ack and without the event's name.
    // The next poll gets "1", the engine's close, and not a second ack.
    EXPECT_EQ(client.send(bhttp::verb::post, target, "4217[\"echo-twice\",1,\"a\"]\x1e" "41").body(), "ok");
    EXPECT_EQ(client.send(bhttp::verb::get, target).body(), "4317[1,\"a\"]");
    EXPECT_EQ(client.send(bhttp::verb::get, target).body(), "1");
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"client namespace disconnect"});
    // Once the close has been fetched, the session is forgotten and its id is unknown.
    auto gone = client.send(bhttp::verb::get, target);
    EXPECT_EQ(gone.result_int(), 400);
    EXPECT_EQ(gone.body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

TEST(SocketioServer, RefusesAConnectWhenTheMiddlewareSaysNo) {
    Fixture f;
    HttpClient client(f.test_server->port());
    // A bad token does not fail the handshake, which still yields an id; the refusal comes when
    // the namespace is joined. Both CONNECTs in the body get an answer of their own, "44" being a
    // message that holds a connect error.
    auto sid = sid_of(client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&token=bad").body());
    auto target = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
    client.send(bhttp::verb::post, target, "40\x1e" "40/x,");
    EXPECT_EQ(client.send(bhttp::verb::get, target).body(),
              "44{\"message\":\"Unauthorized\"}\x1e" "44/x,{\"message\":\"Invalid namespace\"}");
}

// Handshakes without a valid token fill a pool of their own and leave it
// soon; a paired app's handshake is refused only when the paired apps' pool is full.
TEST(SocketioServer, StrangersNeverTakeAPairedAppsPlace) {
    Settings settings;
    settings.max_sessions = 2;
    settings.max_stranger_sessions = 2;
    settings.stranger_connect_timeout = std::chrono::milliseconds(200);
    Fixture f(settings);
    HttpClient client(f.test_server->port());
    auto handshake = [&](std::string_view query) {
        return client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling" + std::string(query));
    };
    auto target_of = [](const auto& open) { return "/socket.io/?EIO=4&transport=polling&sid=" + sid_of(open.body()); };
    std::vector<std::string> strangers;
    // Neither query contains "token=good", so both sessions count as strangers and fill that
    // pool's two places.
    for (auto query : {"", "&token=bad"}) {
        auto open = handshake(query);
        ASSERT_EQ(open.result_int(), 200);
        strangers.push_back(target_of(open));
    }
    // The third stranger gets 503 although the paired apps' pool is still empty. The two good
    // handshakes then succeed although the strangers' pool is full, and the third good one finds
    // its own pool full.
    EXPECT_EQ(handshake("").result_int(), 503);
    EXPECT_EQ(handshake("&token=good").result_int(), 200);
    EXPECT_EQ(handshake("&token=good").result_int(), 200);
    EXPECT_EQ(handshake("&token=good").result_int(), 503);
    EXPECT_EQ(handshake("&token=bad").result_int(), 503);

    // A stranger that joins no namespace is gone after its own short wait
    // (each poll here ends with its close), and its place is free again.
    auto started = std::chrono::steady_clock::now();
    // Each GET stays open until the 200 ms wait runs out and the close "1" answers it. Finishing
    // sooner than connect_timeout shows that the strangers' shorter limit was the one applied.
    for (const auto& target : strangers) EXPECT_EQ(client.send(bhttp::verb::get, target).body(), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, settings.connect_timeout);
    auto again = handshake("");
    ASSERT_EQ(again.result_int(), 200);
    EXPECT_EQ(client.send(bhttp::verb::get, target_of(again)).body(), "1");
}

// A session refused at its handshake whose socket is admitted later (its
// device was paired in between) leaves the strangers' pool for the paired apps'.
TEST(SocketioServer, AnAdmittedStrangerJoinsThePairedApps) {
    Settings settings;
    settings.max_sessions = 1;
    settings.max_stranger_sessions = 1;
    // Shared by pointer, so copies of the middleware count together. Calls 0 and 1 are the first
    // handshake (no) and its CONNECT (yes). Call 2 is the second handshake (no), which takes the
    // strangers' place that was given up. Call 3 is the third (yes), which needs the paired apps'
    // one place and finds it taken, hence 503.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // No at each handshake, yes at each CONNECT after it.
    Fixture f(settings, [calls](const http::Request&, Extensions& ext) -> std::expected<void, std::string> {
        if (calls->fetch_add(1) % 2 == 0) return std::unexpected("Unauthorized");
        ext.set(std::string("device"));
        return {};
    });
    HttpClient client(f.test_server->port());
    auto handshake = [&] { return client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling"); };
    auto open = handshake();
    ASSERT_EQ(open.result_int(), 200);
    client.send(bhttp::verb::post, "/socket.io/?EIO=4&transport=polling&sid=" + sid_of(open.body()), "40");
    f.record->wait([](Record& r) { return !r.sockets.empty(); });
    EXPECT_EQ(handshake().result_int(), 200);  // the strangers' place it left
    EXPECT_EQ(handshake().result_int(), 503);  // a paired app's: the one there is taken
}

// A device that opens session after session fills its own share and is told
// so; the others still find room, and its share frees as its sessions end.
TEST(SocketioServer, OneOwnersSessionsNeverFillThePool) {
    Settings settings;
    settings.max_sessions = 4;
    settings.max_sessions_per_owner = 2;
    // "owner=X" admits device X
    Fixture f(
        settings,
        [](const http::Request& first, Extensions& ext) -> std::expected<void, std::string> {
            auto at = first.target.find("owner=");
            if (at == std::string::npos) return std::unexpected("Unauthorized");
            // Takes the one character after "owner=", which is six long, so owners here have
            // one-letter names.
            ext.set(first.target.substr(at + 6, 1));
            return {};
        },
        [](const Extensions& ext) -> std::optional<SessionOwner> {
            // Reads the key that the middleware attached, so a session it refused has no owner.
            // The second string is the label, which appears in the log lines checked at the end.
            const auto* key = ext.get<std::string>();
            if (!key) return std::nullopt;
            return SessionOwner{*key, "device " + *key};
        });
    testing::LogCapture log("tessaline_core::socketio");
    HttpClient client(f.test_server->port());
    auto handshake = [&](std::string_view owner) {
        return client.send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&owner=" + std::string(owner));
    };
    auto a1 = handshake("a");
    ASSERT_EQ(a1.result_int(), 200);
    ASSERT_EQ(handshake("a").result_int(), 200);
    // The first refusal of a run logs a warning and the later ones a debug line. These three and
    // the WebSocket's make one warning and three debug lines.
    for (int i = 0; i < 3; ++i) {
        auto refused = handshake("a");
        EXPECT_EQ(refused.result_int(), 429);
        EXPECT_EQ(refused.body(), R"({"code":4,"message":"Too many sessions for this device"})");
        EXPECT_EQ(refused[bhttp::field::content_type], "application/json");
    }
    {
        // the same answer before a WebSocket's upgrade
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        beast::websocket::response_type answer;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.test_server->port()});
        boost::system::error_code ec;
        // A handshake answered with anything but an upgrade fails with an error code, and the HTTP
        // answer is then left in the response object.
        ws.handshake(answer, "127.0.0.1", "/socket.io/?EIO=4&transport=websocket&owner=a", ec);
        EXPECT_TRUE(ec);
        EXPECT_EQ(answer.result_int(), 429);
    }
    // Two sessions of a and two of b make the four places, so the refused attempts have taken
    // none. Owner c holds no session and gets 503 for the full pool, not the 429 of a full share.
    EXPECT_EQ(handshake("b").result_int(), 200);
    EXPECT_EQ(handshake("b").result_int(), 200);
    EXPECT_EQ(handshake("c").result_int(), 503);  // the pool itself is full

    // One of a's sessions ends: a may open one again, and a later run of
    // refusals is told once more.
    auto a1_target = "/socket.io/?EIO=4&transport=polling&sid=" + sid_of(a1.body());
    // The engine.io close "1" ends the session, and its place is free by the time "ok" arrives.
    // The handshake after it fills a's share again, so the next refusal begins a new run and logs
    // the second warning.
    EXPECT_EQ(client.send(bhttp::verb::post, a1_target, "1").body(), "ok");
    EXPECT_EQ(handshake("a").result_int(), 200);
    EXPECT_EQ(handshake("a").result_int(), 429);

    auto lines = log.lines();
    auto warned = std::ranges::count(
        lines, std::string("WARN refusing socket.io sessions of device a: it holds 2 already, the most for one device"));
    EXPECT_EQ(warned, 2);
    EXPECT_EQ(std::ranges::count(lines, std::string("DEBUG refusing another socket.io session of device a")), 3);
}

TEST(SocketioServer, KeepsTheOrderOfEventsEmittedFromOtherThreads) {
    Fixture f;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    testing::open_websocket(ws, f.test_server->port(), "token=good");
    beast::flat_buffer buffer;
    auto next = [&] {
        // A read appends to the buffer, so the last message has to be cleared first.
        buffer.clear();
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    };
    EXPECT_TRUE(next().starts_with("0{"));
    ws.write(asio::buffer(std::string("40")));
    EXPECT_TRUE(next().starts_with("40{\"sid\""));
    f.record->wait([](Record& r) { return !r.sockets.empty(); });
    auto handle = f.record->sockets.front();
    constexpr int kEach = 300;
    {
        // The threads are joined at the closing brace, so the 900 emits have been made before the
        // first event is read.
        std::vector<std::jthread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([handle, t] {
                for (int i = 0; i < kEach; ++i) handle.emit("n", {json::Value(t), json::Value(i)});
            });
    }
    std::vector<int> last(3, -1);
    for (int k = 0; k < 3 * kEach; ++k) {
        auto message = next();
        ASSERT_TRUE(message.starts_with("42[\"n\",")) << message;
        // The prefix 42["n", is seven characters, so the thread's digit is at 7 and its counter
        // starts at 9: 42["n",2,17] gives thread 2 and counter 17.
        int t = message[7] - '0';
        int i = std::stoi(message.substr(9));
        // Order is promised within one thread; events of different threads may mix freely.
        // Starting from -1 makes 0 the first counter expected, so a lost or repeated event fails
        // as well.
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
    }
    // Leaving the sole namespace from the server's side sends "41", and the WebSocket is closed
    // after it.
    handle.disconnect();
    EXPECT_EQ(next(), "41");
    boost::system::error_code ec;
    buffer.clear();
    ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"server namespace disconnect"});
}

TEST(SocketioServer, ClosesTheSessionOfAnAppThatDoesNotRead) {
    Settings settings;
    settings.max_queued_packets = 8;
    Fixture f(settings);
    HttpClient client(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    int accepted = 0;
    // No poll is open, so the packets pile up until the queue's limit of 8 closes the session and
    // emit returns false. The check asks just for fewer than 20, not for an exact number.
    for (int i = 0; i < 20; ++i) accepted += handle.emit("x") ? 1 : 0;
    EXPECT_LT(accepted, 20);
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"transport error"});
    EXPECT_FALSE(handle.emit("x"));
    // The waiting poll gets the close alone; the events still queued are dropped.
    EXPECT_EQ(client.send(bhttp::verb::get, target).body(), "1");
}

// Waits for "hold", then resumes the socket's reading.
void resume_after_hold(Fixture& f, const SocketHandle& handle) {
    f.record->wait([](Record& r) { return !r.events.empty(); });
    {
        std::lock_guard lock(f.record->mutex);
        // Set before the resume, because the "next" handler may run at once on another thread and
        // checks this flag.
        f.record->resumed = true;
    }
    handle.resume_reading();
    f.record->wait([](Record& r) { return r.events.size() == 2; });
    EXPECT_EQ(f.record->events, (std::vector<std::string>{"hold", "next"}));
}

TEST(SocketioServer, APausedPollingSocketIsReadOnlyAfterItsResume) {
    Fixture f;
    HttpClient client(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    // The body's second packet waits, and its "ok" with it.
    std::jthread poster([&, target = target] {
        EXPECT_EQ(client.send(bhttp::verb::post, target, "42[\"hold\"]\x1e" "42[\"next\"]").body(), "ok");
    });
    resume_after_hold(f, handle);
}

TEST(SocketioServer, APausedWebSocketIsReadOnlyAfterItsResume) {
    Fixture f;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    testing::open_websocket(ws, f.test_server->port(), "token=good");
    beast::flat_buffer buffer;
    ws.read(buffer);
    ws.write(asio::buffer(std::string("40")));
    f.record->wait([](Record& r) { return !r.sockets.empty(); });
    // Two separate messages, so here the pause must hold back the next read from the connection,
    // where the polling test holds back the rest of one body.
    ws.write(asio::buffer(std::string("42[\"hold\"]")));
    ws.write(asio::buffer(std::string("42[\"next\"]")));
    resume_after_hold(f, f.record->sockets.front());
}

TEST(SocketioServer, ASecondBodyWhileTheFirstWaitsClosesTheSession) {
    Fixture f;
    // Two connections, because the first stays busy with its unanswered POST.
    HttpClient client(f.test_server->port()), other(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    std::jthread poster([&, target = target] { client.send(bhttp::verb::post, target, "42[\"hold\"]\x1e" "42[\"next\"]"); });
    // Seeing "hold" proves that the first body was taken and is now waiting on the paused socket.
    // The second POST then gets 400 with an empty body and closes the session, and neither "next"
    // is run.
    f.record->wait([](Record& r) { return !r.events.empty(); });
    auto second = other.send(bhttp::verb::post, target, "42[\"next\"]");
    EXPECT_EQ(second.result_int(), 400);
    EXPECT_EQ(second.body(), "");
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"transport error"});
    EXPECT_EQ(f.record->events, std::vector<std::string>{"hold"});
}

// The session hears of a POST before its body is whole: a second one
// meanwhile is refused instead of being taken first.
TEST(SocketioServer, ASecondPostWhileTheFirstBodyIsStillReadClosesTheSession) {
    Fixture f;
    HttpClient client(f.test_server->port()), slow(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    const std::string first = "42[\"next\"]";
    // Written by hand so that the head can announce the full length while just four bytes of the
    // body follow.
    auto head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(first.size()) +
                "\r\n\r\n";
    asio::write(slow.socket, asio::buffer(head + first.substr(0, 4)));
    // Gives the server time to read the head; nothing the test can see tells when it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto second = client.send(bhttp::verb::post, target, "42[\"next\"]");
    EXPECT_EQ(second.result_int(), 400);
    EXPECT_EQ(second.body(), "");
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"transport error"});
    // Completes the first body after the session has closed. It must still get an answer, a 400,
    // and its event must not be run.
    asio::write(slow.socket, asio::buffer(first.substr(4)));
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(slow.socket, slow.buffer, answer);
    EXPECT_EQ(answer.result_int(), 400);
    std::lock_guard lock(f.record->mutex);
    EXPECT_TRUE(f.record->events.empty()) << "an event of one of the POSTs was taken";
}

// An engine.io packet that does not decode ends the session, whichever
// transport carried it.
TEST(SocketioServer, AnUndecodableEnginePacketClosesTheSession) {
    Fixture f;
    HttpClient client(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    // "a" is neither a type digit nor the "b" of binary data. The POST itself gets 400, and a poll
    // after it finds no session, where other closes leave a "1" to fetch.
    auto answer = client.send(bhttp::verb::post, target, "abc");
    EXPECT_EQ(answer.result_int(), 400);
    f.record->wait([](Record& r) { return !r.disconnects.empty(); });
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"parse error"});
    EXPECT_EQ(client.send(bhttp::verb::get, target).result_int(), 400);

    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    testing::open_websocket(ws, f.test_server->port(), "token=good");
    beast::flat_buffer buffer;
    ws.read(buffer);
    ws.write(asio::buffer(std::string("40")));
    // The polling session's socket stays in the record after its close, so the WebSocket's is the
    // second.
    f.record->wait([](Record& r) { return r.sockets.size() == 2; });
    ws.write(asio::buffer(std::string("abc")));
    boost::system::error_code ec;
    // The connect answer is still unread and comes before the close, so this reads on until an
    // error, at most ten times.
    for (int i = 0; i < 10 && !ec; ++i) {
        buffer.clear();
        ws.read(buffer, ec);
    }
    EXPECT_EQ(ec, websocket::error::closed);
    f.record->wait([](Record& r) { return r.disconnects.size() == 2; });
    EXPECT_EQ(f.record->disconnects.back(), "parse error");
}

TEST(SocketioServer, SplitsLongPollAnswersAtTheirLimit) {
    Settings settings;
    settings.max_poll_answer = 1000;
    Fixture f(settings);
    HttpClient client(f.test_server->port());
    auto [target, handle] = connect_polling(f, client);
    // Takes the connect answer out of the queue, so that the answers below hold events alone.
    client.send(bhttp::verb::get, target);  // the connect answer
    for (char c : std::string("abc")) handle.emit(std::string(1, c), {json::Value(std::string(400, c))});
    handle.emit("big", {json::Value(std::string(1500, 'd'))});
    auto event = [](char name, std::size_t size, char c) {
        return "42[\"" + std::string(1, name) + "\",\"" + std::string(size, c) + "\"]";
    };
    // the emits reach the session's strand before the polls do
    std::vector<std::string> answers;
    while (answers.size() < 3) answers.push_back(client.send(bhttp::verb::get, target).body());
    // Each of the three events is 410 characters long. Two and a separator make 821, within the
    // limit of 1000; a third would make 1232, so it waits for the next poll. The big event is
    // longer than the limit by itself and is still sent whole, in an answer of its own.
    EXPECT_EQ(answers[0], event('a', 400, 'a') + "\x1e" + event('b', 400, 'b'));
    EXPECT_EQ(answers[1], event('c', 400, 'c'));
    EXPECT_EQ(answers[2], "42[\"big\",\"" + std::string(1500, 'd') + "\"]");
}

// An app that left the namespace, and polls no more, leaves its session
// waiting to tell it the close: a runtime that stops meanwhile frees the
// session, and the session leaves the engine's pools.
TEST(SocketioServer, ASessionInItsClosingWaitGoesWithTheRuntime) {
    Settings settings;
    settings.ping_timeout = std::chrono::hours(1);  // the closing wait outlasts the test
    Fixture f(settings);
    {
        HttpClient client(f.test_server->port());
        auto [target, handle] = connect_polling(f, client);
        client.send(bhttp::verb::get, target);  // the connect answer
        EXPECT_EQ(client.send(bhttp::verb::post, target, "41").body(), "ok");
        f.record->wait([](Record& r) { return !r.disconnects.empty(); });
        std::lock_guard lock(f.record->mutex);
        // A handle keeps its session alive, so the record's are dropped here and the local one
        // goes at the closing brace. What then holds the session is its own closing wait.
        f.record->sockets.clear();
    }
    EXPECT_EQ(f.record->disconnects, std::vector<std::string>{"client namespace disconnect"});
    // The session has left its namespace but still counts while it waits to tell the close.
    EXPECT_EQ(f.server->session_count(), 1u);
    f.test_server->stop_now();
    // Destroys the runtime along with the work pending on it, which frees the session. The fixture
    // still holds the server, so its count can be read afterwards.
    f.test_server.reset();
    EXPECT_EQ(f.server->session_count(), 0u);
}

}  // namespace
}  // namespace tessaline::socketio
