/*
 * Drives the listener through real loopback connections and checks what comes back on the wire.
 * HTTP/1 tests write raw bytes, so they control exactly what arrives together and can compare
 * answers byte for byte. HTTP/2 tests use Node for a simple session and a hand-stepped nghttp2
 * client where the order of frames matters. Many tests share one set of routes covering immediate,
 * deferred and upgraded answers; the others build a router for their case. Reads are blocking, so
 * a server that fails to answer or close stalls the test instead of failing it at once.
 */
#include "http/deferred.hpp"
#include "http/listener.hpp"
#include "http/upgrade.hpp"
#include "tests/http/test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace tessaline::http {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using testing::RawClient;

// Routes shared by the tests below: the peer's address, an echo of the body, an answer finished
// later, and a switch to another protocol.
Router sample() {
    Router router;
    router.get("/peer", [](Request& r) { return Response::text(200, r.peer.to_string(), "text/plain"); });
    router.post("/echo", [](Request& r) { return Response::text(200, r.body, "text/plain"); });
    // The handler returns at once with a coroutine that makes the real answer 20 ms later, so the
    // listener has to hold the connection until it completes.
    router.get("/later", [](Request&) {
        return later([]() -> boost::asio::awaitable<Response> {
            co_await sleep_for(20ms);
            co_return Response::text(200, "waited", "text/plain");
        });
    });
    // Answers 101 and attaches a handler that takes over the connection as a byte stream. Each
    // chunk it reads is sent back with "echo:" in front.
    router.get("/upgrade", [](Request&) {
        Response r = Response::empty(101);
        r.headers.add("connection", "upgrade");
        r.headers.add("upgrade", "echo");
        r.upgrade = std::make_shared<UpgradeHandler>(UpgradeHandler{
            [](std::unique_ptr<UpgradedStream> stream) -> boost::asio::awaitable<void> {
                // Bytes that arrived together with the request head have already been taken off
                // the socket. They are the first input of the new protocol and would be lost if
                // the loop began with a read.
                std::string pending = stream->take_leftover();
                char buffer[256];
                for (;;) {
                    if (!pending.empty()) {
                        // A named string keeps the bytes alive while the coroutine is suspended in
                        // the write.
                        std::string reply = "echo:" + pending;
                        co_await stream->write(boost::asio::buffer(reply));
                        pending.clear();
                    }
                    auto n = co_await stream->read_some(boost::asio::buffer(buffer));
                    // A read of zero bytes means the client has ended; leaving the loop finishes
                    // the coroutine and releases the stream it owns.
                    if (n == 0) break;
                    pending.assign(buffer, n);
                }
            }});
        return r;
    });
    return router;
}

// The system picks the client's port, so finding that same port in the answer proves the handler
// saw this very connection.
TEST(Listener, HandlersSeeThePeerAddressWithTheClientsPort) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    auto local = client.socket.local_endpoint();
    client.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_NE(reply.find("127.0.0.1:" + std::to_string(local.port())), std::string::npos) << reply;
}

// Sends two requests over one connection. The first answer is deferred, and the connection must
// still be usable for a second request that waits for permission to send its body.
TEST(Listener, KeepAliveDeferredAnswersAndExpectContinue) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_until("waited").find("HTTP/1.1 200 OK"), std::string::npos);
    // Drops the first answer, so its "200 OK" cannot satisfy the checks on the second one.
    client.data.clear();
    // Announces five bytes but holds them back; "hello" goes out once the interim 100 answer has
    // arrived.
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
    // "echo:later" is 10 characters long, so the comparison also shows that nothing came before
    // it, such as a second copy of the early bytes.
    EXPECT_EQ(client.read_until("echo:later").substr(0, 10), "echo:later");
}

// The descriptor of this process's socket whose peer is `peer`: the server's
// end of a loopback connection, found from the client's end.
int socket_with_peer(const tcp::endpoint& peer) {
    // Client and server live in the same process, so the server's end is among this process's own
    // descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Fails for files, pipes and listening sockets, which have no peer; those entries are
        // passed over.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        // The port alone decides. The client's own socket does not match, because its peer is the
        // server's port.
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == peer.port()) return fd;
    }
    return -1;
}

TEST(Listener, AcceptedSocketsSendAtOnce) {
    testing::TestServer server(sample());
    RawClient client(server.port());
    client.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    client.read_until("\r\n\r\n");  // accepted and answered: its options are set
    int fd = socket_with_peer(client.socket.local_endpoint());
    ASSERT_GE(fd, 0);
    // Starts at zero, so the final check passes only if the system reported the option as set.
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    EXPECT_NE(no_delay, 0);
}

// The first read_to_end() returns once the server has closed the bad connection. A second client
// must then be served as usual, which shows that the listener itself went on.
TEST(Listener, MalformedRequestEndsOnlyThatConnection) {
    testing::TestServer server(sample());
    RawClient bad(server.port());
    bad.send("NOT HTTP AT ALL\r\n\r\n");
    bad.read_to_end();
    RawClient good(server.port());
    good.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(good.read_to_end().starts_with("HTTP/1.1 200 OK"));
}

// The bytes Beast writes for `response` answering a request of `version`:
// the whole message, or its head alone for HEAD, as the listener built it
// through Beast's own message.
std::string as_beast_writes(const Response& response, unsigned version, bool keep_alive, bool head_request) {
    namespace bhttp = boost::beast::http;
    std::ostringstream text;
    // A HEAD answer has the fields of the full answer but no body, so it is built with an empty
    // body type and its length is set by hand.
    if (head_request) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
        // insert() adds a field without replacing an earlier one of the same name, so repeated
        // fields survive in the reference as well.
        for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
        // The length is that of the body that is left out: 7 for {"a":1}. It is not added if the
        // handler set its own, nor for 1xx, 204 and 304.
        if (!out.has_content_length() && response.status >= 200 && response.status != 204 && response.status != 304)
            out.content_length(response.body.size());
        out.keep_alive(keep_alive);
        // base() is the header part of the message, so only the head is printed.
        text << out.base();
    } else {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
        for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
        out.body() = response.body;
        // Derives the framing fields from the body, after the handler's fields are copied and the
        // body is set; called earlier, it would measure an empty body.
        out.prepare_payload();
        // Comes after the copied fields because it edits the connection field, including one that
        // the handler supplied.
        out.keep_alive(keep_alive);
        text << out;
    }
    return text.str();
}

// Crosses 11 answers with 6 kinds of request, 66 exchanges in all, and compares every answer with
// the text Beast produces for the same response. A difference in field order, letter case or
// spacing fails the test.
TEST(Listener, WholeAnswersAreWrittenAsBeastWritesThem) {
    struct Answer {
        int status;
        std::vector<Header> headers;
        std::string body;
    };
    const std::vector<Answer> answers = {
        {200, {{"content-type", "application/json"}}, R"({"a":1})"},
        {404, {}, ""},
        {201, {{"Location", "/x/1"}, {"x-Mixed-Case", "a b"}, {"x-empty", ""}}, "made"},
        {299, {}, "a status without a reason phrase"},
        {500, {{"content-type", "text/plain"}}, "failed"},
        // fields Beast rewrites, and statuses that take no body
        {200, {{"x-padded", " v\t"}}, "trimmed"},
        {200, {{"connection", "close"}}, "closes"},
        {200, {{"Content-Length", "2"}}, "ok"},
        {200, {{"transfer-encoding", "gzip"}}, "zipped"},
        {204, {}, ""},
        {304, {{"etag", "\"1\""}}, ""},
    };
    struct Ask {
        std::string_view method;
        // Major and minor version as one number: 11 is HTTP/1.1 and 10 is HTTP/1.0, so `version %
        // 10` gives the minor digit for the request line.
        unsigned version;
        std::string_view connection;  // the request's "connection" field, if any
    };
    const std::vector<Ask> asks = {
        {"GET", 11, ""}, {"GET", 11, "close"}, {"GET", 10, ""}, {"GET", 10, "keep-alive"},
        {"HEAD", 11, ""}, {"HEAD", 10, ""},
    };
    Router router;
    // The path carries an index into `answers`, which is captured by reference. The table is
    // declared before the server and so outlives it.
    router.get("/answer/{n}", [&answers](Request& r) {
        const auto& a = answers.at(std::stoul(std::string(*r.param("n"))));
        Response response = Response::empty(a.status);
        for (const auto& h : a.headers) response.headers.add(h.name, h.value);
        response.body = a.body;
        return response;
    });
    testing::TestServer server(std::move(router));
    for (std::size_t n = 0; n < answers.size(); ++n) {
        for (const auto& ask : asks) {
            // HTTP/1.1 keeps a connection unless asked to close it, while HTTP/1.0 closes unless
            // asked to keep it. This value is the expectation, worked out apart from the listener.
            const bool keep_alive = ask.version == 11 ? ask.connection != "close" : ask.connection == "keep-alive";
            // Builds the same response as the route does. The two must stay in step, or the
            // reference describes another answer.
            Response response = Response::empty(answers[n].status);
            for (const auto& h : answers[n].headers) response.headers.add(h.name, h.value);
            response.body = answers[n].body;
            const std::string expected = as_beast_writes(response, ask.version, keep_alive, ask.method == "HEAD");
            const std::string label = std::string(ask.method) + " HTTP/1." + std::to_string(ask.version % 10) + " " +
                                      std::string(ask.connection) + " answered " + std::to_string(answers[n].status) +
                                      " (answer " + std::to_string(n) + ")";
            // A fresh connection for each exchange, so no leftover bytes can shift the next
            // comparison.
            RawClient client(server.port());
            std::string request = std::string(ask.method) + " /answer/" + std::to_string(n) + " HTTP/1." +
                                  std::to_string(ask.version % 10) + "\r\nHost: x\r\n";
            if (!ask.connection.empty()) request += "Connection: " + std::string(ask.connection) + "\r\n";
            client.send(request + "\r\n");
            // Asks for exactly as many bytes as the reference has. If the connection ends early,
            // the error goes into `ec` instead of being thrown, the unread rest stays as zero
            // bytes, and the comparison fails with its label.
            client.data.resize(expected.size());
            boost::system::error_code ec;
            boost::asio::read(client.socket, boost::asio::buffer(client.data), ec);
            EXPECT_EQ(client.data, expected) << label;
            // nothing more, and the connection ends when the answer says so
            client.data.clear();
            // Reading to the end makes sense only where the server is due to close; on a kept
            // connection it would wait for an end that does not come.
            if (expected.find("\r\nConnection: close\r\n") != std::string::npos || !keep_alive) {
                EXPECT_EQ(client.read_to_end(), "") << label;
            }
        }
    }
}

TEST(Listener, BindFailureNamesHostAndPort) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, reported in first->port. `first` stays in scope, so
    // that port is still held when the second bind tries it.
    auto first = bind_listener(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto second = bind_listener(io.get_executor(), "127.0.0.1", first->port);
    ASSERT_FALSE(second);
    // The message says what failed and where; the system's reason and the advice to the user
    // travel separately as a cause.
    EXPECT_EQ(second.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(first->port));
    EXPECT_EQ(second.error().causes(),
              std::vector<std::string>{"Address already in use: another program (maybe another Tessaline server) "
                                       "holds the port; stop it, or choose another port with --port"});
}

TEST(Listener, ShutdownClosesTheListener) {
    // The port is read before the server is destroyed at the end of the lambda, so by the time it
    // is used nothing should be listening there.
    auto port = [] {
        testing::TestServer server(sample());
        return server.port();
    }();
    RawClient* client = nullptr;
    // The constructor is expected to throw, which leaves the pointer null and makes the delete
    // below do nothing. If it does connect, the delete frees the client.
    EXPECT_THROW(client = new RawClient(port), boost::system::system_error);
    delete client;
}

}  // namespace
}  // namespace tessaline::http

namespace tessaline::http {
namespace {

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped and a failed start gives an empty string, so callers notice trouble by comparing the
// output.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

// Asks for the slow path first. If streams were answered in the order they were opened, "slow"
// would be printed first.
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
    // The script is passed inside double quotes, so it uses only single quotes itself. Without
    // Node the output is empty and the comparison fails.
    EXPECT_EQ(run_command("node -e \"" + script + "\""), "fast\nslow\n");
}


// A plain-text HTTP/2 client over a blocking socket, driven step by step so a
// test can send frames before it has read any of the server's.
class Http2Client {
public:
    // Connects and prepares the session but sends nothing: the SETTINGS frame submitted at the end
    // is only queued until flush() runs.
    explicit Http2Client(std::uint16_t port) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        // nghttp2 holds a client to 100 streams until the server's SETTINGS
        // come; this one must be free to go over a server's limit.
        nghttp2_option* options = nullptr;
        nghttp2_option_new(&options);
        nghttp2_option_set_peer_max_concurrent_streams(options, 1000);
        // `this` is handed to nghttp2 and comes back as `user` in the static callbacks, so the
        // object must stay at the same address while the session lives.
        nghttp2_session_client_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Http2Client() { nghttp2_session_del(session_); }

    // Queues a request without a body and returns its stream id; nothing reaches the socket yet.
    // That lets a test line up many requests before it reads from the server.
    std::int32_t get(const std::string& path) {
        std::string authority = "127.0.0.1";
        // Refers to the strings without owning them, so they are named locals that last until the
        // submit call. With no flags set, nghttp2 makes its own copies there.
        auto nv = [](const std::string& name, const std::string& value) {
            return nghttp2_nv{(std::uint8_t*)name.data(), (std::uint8_t*)value.data(), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        std::string m = ":method", get = "GET", sc = ":scheme", http = "http", a = ":authority", p = ":path";
        nghttp2_nv headers[] = {nv(m, get), nv(sc, http), nv(a, authority), nv(p, path)};
        return nghttp2_submit_request(session_, nullptr, headers, std::size(headers), nullptr, nullptr);
    }
    void flush() {
        const std::uint8_t* data = nullptr;
        // nghttp2 hands out one block at a time, valid until the next call, so each is written
        // before asking for more. Zero means nothing is left to send.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(n)));
    }
    // Sends what is queued, then alternates reading and sending until `done` holds. The flush
    // after each read passes on what nghttp2 wants to reply, such as the acknowledgement of
    // SETTINGS. There is no timeout: a condition that never comes true blocks here.
    template <typename Done>
    void run_until(Done done) {
        flush();
        char buffer[16384];
        while (!done()) {
            auto n = socket_.read_some(boost::asio::buffer(buffer));
            // A failed ASSERT returns from this function only, which is why it has no return
            // value; the calling test goes on to its own checks.
            ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer), n), 0);
            flush();
        }
    }

    std::map<std::int32_t, std::uint32_t> settings;  // the server's, once they came
    bool got_settings = false;
    std::map<std::int32_t, std::uint32_t> closed;  // stream id → error code

private:
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Client*>(user);
        // An acknowledgement is also a SETTINGS frame, but it carries no values. Counting it would
        // set got_settings before the server's limits are known.
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            for (std::size_t i = 0; i < frame->settings.niv; ++i)
                self->settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
            self->got_settings = true;
        }
        return 0;
    }
    // Records every stream that ends, with its error code, so tests can tell answered streams from
    // refused ones and count those still open by their absence.
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
        static_cast<Http2Client*>(user)->closed[id] = error;
        return 0;
    }
    // Declared ahead of the socket, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::socket socket_{io_};
    nghttp2_session* session_ = nullptr;
};

TEST(Http2, TheServerAnnouncesItsLimitOfConcurrentStreams) {
    testing::TestServer server(sample());
    Http2Client client(server.port());
    client.run_until([&] { return client.got_settings; });
    EXPECT_EQ(client.settings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 100u);
}

TEST(Http2, StreamsBeyondTheLimitAreRefusedAndTheRestAnswered) {
    // Keeps every accepted request unanswered until the test opens the gate, so no stream can
    // finish early and make room for the last one.
    auto gate = make_shutdown_signal();
    Router router;
    router.get("/held", [receiver = gate.receiver](Request&) {
        return later([receiver]() -> boost::asio::awaitable<Response> {
            co_await wait_for_shutdown(receiver);
            co_return Response::text(200, "released", "text/plain");
        });
    });
    testing::TestServer server(std::move(router));
    Http2Client client(server.port());
    // all of them go out before the client has seen the server's settings
    std::vector<std::int32_t> ids;
    // One more than the 100 the server allows. These calls only queue; run_until() sends them
    // together before its first read.
    for (int i = 0; i < 101; ++i) ids.push_back(client.get("/held"));
    client.run_until([&] { return client.closed.contains(ids.back()); });
    EXPECT_EQ(client.closed[ids.back()], static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(client.closed.size(), 1u);  // the first hundred are still held

    // Opened after the count above, so the hundred held streams can now finish.
    gate.sender.send(true);
    client.run_until([&] { return client.closed.size() == ids.size(); });
    // Stops one short of the end, because the last id is the refused stream.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i)
        EXPECT_EQ(client.closed[ids[i]], static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)) << ids[i];
}
}  // namespace
}  // namespace tessaline::http
