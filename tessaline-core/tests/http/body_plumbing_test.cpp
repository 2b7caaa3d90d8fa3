/*
 * Checks how request and response bodies pass through the HTTP layer, from the choice of a body
 * policy to the bytes on a connection. The first part asks a router which policy a request head
 * gets, and the second reads query strings; neither opens a socket. The rest starts a TestServer
 * on plumbing_router and talks to it, over HTTP/1.1 with a raw client and over HTTP/2 with a Node
 * script. Both protocols use the same handlers, so limits, early answers and failed streams can be
 * compared between them.
 */
#include "http/deferred.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "tests/http/test_server.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tessaline::http {
namespace {

using testing::RawClient;

// Passed to each buffered policy as the maker of its refusal. The connection tests look for this
// body to tell the policy's own 413 from another one.
Response small_too_large() { return Response::text(413, "too large", "text/plain"); }

// ---------------------------------------------------------------------------
// The policy a head gets

struct PolicyCase {
    std::string name;
    std::string method;
    std::string target;
    bool streamed;
    // Compared only when streamed is false; a streamed case puts 0 here as a filler.
    std::uint64_t limit;
};

class BodyPolicyChoice : public ::testing::TestWithParam<PolicyCase> {};

// Each buffered policy has its own limit, 10, 20, 30 or 40, so the number that comes back tells
// which rule supplied it.
Router policy_router() {
    Router router;
    auto ok = [](Request&) { return Response::empty(204); };
    router.route("/upload", "POST", ok, BodyPolicy::stream());
    router.route("/small", "PUT", ok, BodyPolicy::buffered(10, small_too_large));
    router.route("/small", "GET", ok, BodyPolicy::buffered(20, small_too_large));
    router.fallback(ok, BodyPolicy::buffered(30, small_too_large));
    // Works on a test of the path instead of a route, and is asked ahead of routes and fallback.
    router.body_policy_where([](std::string_view path) { return path.starts_with("/socket.io"); },
                             BodyPolicy::buffered(40, small_too_large));
    return router;
}

TEST_P(BodyPolicyChoice, ComesFromTheHeadAlone) {
    const auto& c = GetParam();
    Router router = policy_router();
    // Only the method and target are filled in, because the policy must be known before any of the
    // body is read.
    Request head;
    head.method = c.method;
    head.target = c.target;
    const BodyPolicy& policy = router.body_policy(head);
    EXPECT_EQ(policy.streamed, c.streamed);
    if (!c.streamed) {
        EXPECT_EQ(policy.limit, c.limit);
    }
}

// The query is cut off before matching, and HEAD shares GET's limit of 20. Paths are taken
// literally: /upload/../small is neither route, so it gets the fallback's 30. DELETE on /upload is
// different, since the path is routed but the method is not: it gets the built-in 1048576 bytes,
// not the fallback's limit.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyPolicyChoice,
    ::testing::Values(PolicyCase{"StreamedRoute", "POST", "/upload?port=x", true, 0},
                      PolicyCase{"BufferedRouteByMethod", "PUT", "/small", false, 10},
                      PolicyCase{"HeadTakesTheGetRoutes", "HEAD", "/small", false, 20},
                      PolicyCase{"AMethodNotRoutedGetsTheDefault", "POST", "/upload/../small", false, 30},
                      PolicyCase{"NotAllowedMethodGetsTheDefault", "DELETE", "/upload", false, 1024 * 1024},
                      PolicyCase{"UnroutedPathGetsTheFallbacks", "POST", "/elsewhere", false, 30},
                      PolicyCase{"AnOverrideWinsOverEverything", "POST", "/socket.io/?EIO=4", false, 40}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// The outer router has no rules of its own, so both answers must come from the merged one. The
// path override has to move across together with the routes.
TEST(BodyPolicyChoice, MergingKeepsEachRoutesPolicy) {
    Router outer;
    outer.merge(policy_router());
    Request head;
    head.method = "POST";
    head.target = "/upload";
    EXPECT_TRUE(outer.body_policy(head).streamed);
    head.target = "/socket.io/";
    EXPECT_EQ(outer.body_policy(head).limit, 40u);
}

// ---------------------------------------------------------------------------
// The query reader

struct QueryCase {
    std::string name;
    std::string target;
    std::map<std::string, std::string, std::less<>> expected;
};

class QueryReading : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryReading, ReadsFormPairs) {
    Request request;
    request.target = GetParam().target;
    auto query = read_query(request);
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, GetParam().expected);
}

// Pairs are split before they are decoded, so %26 and %3D end up inside a value instead of
// dividing it, and only the first = separates name from value. Names are decoded too: na%6De is
// name. When a name repeats, the last value stays.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryReading,
    ::testing::Values(QueryCase{"NoQuery", "/api/job", {}},
                      QueryCase{"EmptyQuery", "/api/job?", {}},
                      QueryCase{"PlusIsASpace", "/a?name=two+words", {{"name", "two words"}}},
                      QueryCase{"PercentDecoded", "/a?na%6De=%2B%26%3D", {{"name", "+&="}}},
                      QueryCase{"LastOccurrenceWins", "/a?port=one&port=two", {{"port", "two"}}},
                      QueryCase{"EmptyPairsSkipped", "/a?&&a=1&&b", {{"a", "1"}, {"b", ""}}},
                      QueryCase{"ValueMayHoldEquals", "/a?c={\"k\"=1}", {{"c", "{\"k\"=1}"}}},
                      QueryCase{"BrokenPercentStays", "/a?x=%zz%4", {{"x", "%zz%4"}}}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// Tried once in a value and once in a name. FF never occurs in UTF-8, and C3 needs a following
// byte that is missing here. Both escapes are well formed, so it is the decoded bytes that are
// refused.
TEST(QueryReading, BytesThatAreNotUtf8AreRefusedWithTheQueryText) {
    for (std::string target : {"/a?name=%FF", "/a?%C3=1"}) {
        Request request;
        request.target = target;
        auto query = read_query(request);
        ASSERT_FALSE(query) << target;
        EXPECT_EQ(query.error().status, 400);
        EXPECT_EQ(query.error().body, "Failed to deserialize query string: invalid UTF-8");
    }
}

// ---------------------------------------------------------------------------
// Bodies on a real connection

// Reads a streamed body to its end: "<bytes> in <pieces>", or the failure.
Response count_body(Request& request) {
    // Captures the reader and not the request, because the coroutine can still be running after
    // this handler has returned.
    return later([reader = request.body_reader]() -> boost::asio::awaitable<Response> {
        std::uint64_t bytes = 0;
        for (;;) {
            auto piece = co_await reader->read();
            // A read ends in one of three ways: an error, an empty optional for the end of the
            // body, or a piece of bytes. The error has to be ruled out first, as the piece can be
            // looked at only after that.
            if (!piece) co_return Response::text(500, piece.error().message(), "text/plain");
            if (!*piece) break;
            // Only the size is kept and the piece is dropped, so a 40 MiB upload is never held in
            // memory by this handler.
            bytes += (*piece)->size();
        }
        co_return Response::text(200, std::to_string(bytes), "text/plain");
    });
}

// Hands out the given pieces, then ends cleanly or with a failure.
class ScriptedStream final : public BodyStream {
public:
    ScriptedStream(std::vector<std::string> pieces, bool fails) : pieces_(std::move(pieces)), fails_(fails) {}
    boost::asio::awaitable<BodyPiece> next() override {
        // The optional is spelled out so that the string is returned as a piece of data, distinct
        // from the failure and the empty end below.
        if (next_ < pieces_.size()) co_return std::optional<std::string>(pieces_[next_++]);
        // Comes after the last piece, so the client has already been sent a status and some bytes
        // when the stream fails.
        if (fails_) co_return fail("the build failed");
        co_return std::optional<std::string>();
    }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    bool fails_;
};

// The length is what the head announces, whatever the stream really yields. The two pieces hold 6
// + 6 = 12 bytes, so announcing 100 makes a stream that falls short even when it ends without a
// failure.
Response scripted(bool fails, std::optional<std::uint64_t> length) {
    Response r;
    r.headers.add("content-type", "application/octet-stream");
    if (length) r.headers.add("content-length", std::to_string(*length));
    r.stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"first ", "second"}, fails);
    return r;
}

Router plumbing_router() {
    Router router;
    router.route("/count", "POST", count_body, BodyPolicy::stream());
    router.route("/refuse", "POST", [](Request&) { return Response::text(400, "no", "text/plain"); },
                 BodyPolicy::stream());
    router.route("/small", "POST", [](Request& r) { return Response::text(200, r.body, "text/plain"); },
                 BodyPolicy::buffered(10, small_too_large));
    // These four routes combine the two ways a stream can end, cleanly or with a failure, with and
    // without an announced length.
    router.get("/whole", [](Request&) { return scripted(false, std::nullopt); });
    router.get("/cut", [](Request&) { return scripted(true, std::nullopt); });
    router.get("/cut-length", [](Request&) { return scripted(true, 100); });
    router.get("/short-length", [](Request&) { return scripted(false, 100); });
    router.get("/file", [](Request& request) {
        // The whole query is the file's path, taken undecoded, so the target must carry one.
        int fd = ::open(std::string(*request.query()).c_str(), O_RDONLY | O_CLOEXEC);
        // Seeking to the end gives the size. The next call puts the offset back, since the
        // descriptor has just one and the stream is to begin at the first byte.
        auto size = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, 0, SEEK_SET);
        Response r;
        r.headers.add("content-length", std::to_string(size));
        r.stream = std::make_shared<FileBodyStream>(fd);
        return r;
    });
    return router;
}

// Sends two requests on one connection. The second can be answered only if the first body was read
// exactly to its end, final chunk included.
TEST(Http1Bodies, AStreamedBodyIsReadAsTheHandlerAsks) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto reply = client.read_until("\r\n\r\n");
    // The count of both chunks together, 5 + 6.
    client.read_until("11");
    EXPECT_NE(client.data.find("HTTP/1.1 200 OK"), std::string::npos) << client.data;
    EXPECT_EQ(client.data.find("close"), std::string::npos) << "the connection stays open";
    // the same connection takes the next request
    client.data.clear();
    client.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The three body bytes are held back until the server has sent its 100, which it does because
    // this handler asks for the body.
    EXPECT_NE(client.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    client.send("abc");
    client.read_until("\r\n3");
    EXPECT_NE(client.data.find("200 OK"), std::string::npos) << client.data;
}

// The handler answers without reading. The client still owes 1000 bytes, and the server could not
// tell them from a next request, so the connection has to close. Sending a 100 would have invited
// a body nobody wants.
TEST(Http1Bodies, AnAnswerBeforeTheBodyClosesTheConnectionWithoutAContinue) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// Content-Length alone decides: 11 is over the limit of 10. The client never sends a body, so a
// server that waited for one would not answer.
TEST(Http1Bodies, AnAnnouncedBodyOverTheLimitIsRefusedBeforeAnyByte) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_NE(reply.find("too large"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// With no announced length, the limit can be applied only once the chunk header is seen: b is hex
// for 11, one over 10. The chunk's data looks like a request line, so a server that kept parsing
// after the 413 might answer it as well.
TEST(Http1Bodies, AChunkedBodyOverTheLimitIsRefusedAndTheRestNeverRead) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "b\r\nGET /x HTTP/\r\n0\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    // Starts at 5 to get past the status line at position 0; another match would mean a second
    // answer.
    EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << "one answer only: " << reply;
}

// The limit is inclusive: 10 bytes pass where 11 are refused. Connection: close makes the server
// end the connection, which is what read_to_end waits for.
TEST(Http1Bodies, ABodyAtTheLimitReachesTheHandler) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    auto reply = client.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n0123456789")) << reply;
}

TEST(Http1Bodies, AStreamedAnswerWithoutALengthIsChunked) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("GET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos) << reply;
    // Each piece of the stream becomes one chunk of 6 bytes, and the chunk of size 0 marks a clean
    // end.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n")) << reply;
}

// The 200 has already gone out when the stream fails, so the status can't report it. The missing
// zero chunk is what tells the client that the body is incomplete.
TEST(Http1Bodies, AFailedStreamIsCutWithoutItsFinalChunk) {
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.read_to_end();  // the server closes a kept-alive connection
    EXPECT_TRUE(reply.ends_with("6\r\nsecond\r\n")) << reply;
}

// Here the client compares lengths: 12 bytes arrive of the 100 announced. The connection must
// close, or the client would take the next answer for the rest of this body.
TEST(Http1Bodies, AFailedOrShortStreamWithALengthStopsShortAndCloses) {
    testing::TestServer server(plumbing_router());
    for (std::string path : {"/cut-length", "/short-length"}) {
        RawClient client(server.port());
        client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = client.read_to_end();
        EXPECT_NE(reply.find("content-length: 100"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\nfirst second")) << reply;
    }
}

TEST(Http1Bodies, AFileIsSentWholeInPieces) {
    tessaline::testing::TempDir dir;
    auto path = dir.path() / "program.gcode";
    std::string content;
    // Goes past three chunks, so the file can't be sent in one piece. The lines are numbered, so a
    // piece that is lost, repeated or out of order changes the content.
    for (int i = 0; content.size() < 3 * FileBodyStream::kChunk + 17; ++i) content += "G1 X" + std::to_string(i) + "\n";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    testing::TestServer server(plumbing_router());
    RawClient client(server.port());
    client.send("GET /file?" + path.string() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = client.read_to_end();
    auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Adding 4 skips the blank line that ends the head.
    EXPECT_EQ(reply.substr(head_end + 4), content);
}

// ---------------------------------------------------------------------------
// The same over HTTP/2, with Node's client as the peer

std::string run_node(const std::string& script) {
    // The process id in the name keeps test programs running at the same time from overwriting
    // each other's script.
    std::string path = std::filesystem::temp_directory_path() / ("h2-body-" + std::to_string(::getpid()) + ".js");
    {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::string out;
    // Error output is merged in, so a missing node or a script error appears in the text that the
    // test compares. Reading goes on until node exits, so each script has to close its client or
    // the test would hang.
    FILE* pipe = popen(("node " + path + " 2>&1").c_str(), "r");
    if (pipe) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    std::filesystem::remove(path);
    return out;
}

// Defines the connection c and req, which turns one exchange into a line of text: the status, how
// it finished, and the body received so far. Several events may fire for one stream, but a promise
// keeps its first result, so a clean end and an error can't both be reported. Without a body
// function the request is ended at once; with one, that function decides when and whether to end
// it.
std::string node_prelude(std::uint16_t port) {
    return "const http2=require('http2');const c=http2.connect('http://127.0.0.1:" + std::to_string(port) +
           "');\n"
           "function req(h,body){return new Promise(r=>{const q=c.request(h);let b='';let st=0;"
           "q.on('response',x=>st=x[':status']);q.on('data',d=>b+=d);"
           "q.on('end',()=>r(st+' end '+b));q.on('error',e=>r(st+' error '+b+' '+e.code));"
           "q.on('close',()=>r(st+' closed '+q.rstCode+' '+b));"
           "if(body===undefined)q.end();else body(q);});}\n";
}

// When write returns false the script waits for drain, so it gets on only while the server keeps
// reopening the flow-control windows. A server that stopped doing so would stall the upload, not
// shorten it.
TEST(Http2Bodies, AStreamedUploadLargerThanTheWindowsPassesWhole) {
    testing::TestServer server(plumbing_router());
    // 40 MiB: past the stream's and the connection's windows several times
    auto out = run_node(node_prelude(server.port()) +
                        "const chunk=Buffer.alloc(1<<20,97);"
                        "req({':method':'POST',':path':'/count'},q=>{let n=0;"
                        "(function more(){while(n<40){n++;if(!q.write(chunk)){q.once('drain',more);return;}}q.end();})();})"
                        ".then(x=>{console.log(x);c.close();});");
    // 40 pieces of 1048576 bytes.
    EXPECT_EQ(out, "200 end 41943040\n");
}

// All four requests share one connection, so the last 200 proves that the earlier refusals ended
// only their own streams. The first two never end their bodies. The second is refused on its
// announced 11 bytes after sending one, the third on 11 bytes counted without an announcement, and
// the fourth fits the limit of 10 exactly.
TEST(Http2Bodies, AnAnswerBeforeTheBodyEndsTheStreamNotTheConnection) {
    testing::TestServer server(plumbing_router());
    auto out = run_node(node_prelude(server.port()) +
                        "(async()=>{"
                        "console.log(await req({':method':'POST',':path':'/refuse'},q=>q.write('partial')));"
                        "console.log(await req({':method':'POST',':path':'/small','content-length':'11'},"
                        "q=>q.write('x')));"
                        "console.log(await req({':method':'POST',':path':'/small'},q=>q.end('0123456789x')));"
                        "console.log(await req({':method':'POST',':path':'/small'},q=>q.end('0123456789')));"
                        "c.close();})();");
    EXPECT_EQ(out, "400 end no\n413 end too large\n413 end too large\n200 end 0123456789\n");
}

// HTTP/2 has no chunks to leave unfinished, so a failure after the 200 is shown by resetting the
// stream. The whole stream is fetched first, to show what a clean end looks like.
TEST(Http2Bodies, AFailedStreamIsResetNeverEndedCleanly) {
    testing::TestServer server(plumbing_router());
    auto out = run_node(node_prelude(server.port()) +
                        "(async()=>{"
                        "console.log(await req({':path':'/whole'}));"
                        "console.log(await req({':path':'/cut'}));"
                        "console.log(await req({':path':'/short-length'}));"
                        "c.close();})();");
    // Only the first line is compared exactly.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "200 end first second\n") << out;
    EXPECT_NE(out.find("200 error first second ERR_HTTP2_STREAM_ERROR"), std::string::npos) << out;
    // The second answer carries the same bytes as the first, so only its ending can show that it
    // was cut.
    EXPECT_EQ(out.find("200 end first second\n200 end"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessaline::http
