/*
 * Covers the relay exchange from the text sent to the reply read back. The first tests compare
 * addresses, bodies and reasons as plain strings with no network. The fixture tests then post
 * through the real HTTPS client to a server on loopback, where the path picks the scripted answer.
 * Failures of the connection also come back as a reply, with status 0 and a reason, not as an
 * exception.
 */
#include "push/relay_request.hpp"

#include "build_version.hpp"
#include "http/relay_transport.hpp"
#include "tests/http/test_server.hpp"
#include "tls/certificate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <mutex>
#include <thread>

namespace tessaline::push {
namespace {

using namespace std::chrono_literals;

TEST(RelayRequest, UrlKeepsOneSlashBeforeThePath) {
    for (auto url : {"https://relay.example", "https://relay.example/", "https://relay.example///"})
        EXPECT_EQ(relay_request_url(url, "/v1/push"), "https://relay.example/v1/push") << url;
}

TEST(RelayRequest, PushBodyHasTheCollapseIdThirdOnlyWhenGiven) {
    EXPECT_EQ(push_request_body("t1", "c2", std::nullopt), R"({"ticket":"t1","ciphertext":"c2"})");
    EXPECT_EQ(push_request_body("t1", "c2", "paused"), R"({"ticket":"t1","ciphertext":"c2","collapseId":"paused"})");
}

// Sets only what the three body cases share. The content keeps its defaults, which the start case
// shows as the running phase and the spindle.
LiveActivityMessage message(ActivityEvent event) {
    LiveActivityMessage m;
    m.event = event;
    m.target = {"https://r", "tk"};
    m.device_id = "d1";
    return m;
}

// Absent values are written in two ways: estimatedEnd and reason appear as null, while piece,
// pieceCount, urgent, staleDate and dismissalDate are left out. Whole-number progress keeps its
// decimal, as 1.0 or 0.0. The bodies are compared as text, so the order of members is fixed too.
TEST(RelayRequest, ActivityBodies) {
    struct Case {
        const char* name;
        LiveActivityMessage message;
        const char* body;
    };
    auto update = message(ActivityEvent::Update);
    // The values follow the order of the struct: phase, progress, estimated end, reason, tool,
    // piece and piece count. Moving a field there would change what they mean here.
    update.content = {ActivityPhase::Running, 0.5, 1700000000, std::nullopt, ActivityTool::Laser, 2, 3};
    update.urgent = false;
    update.stale_date = 1700000300;
    auto start = message(ActivityEvent::Start);
    start.content.progress = 1;
    start.stale_date = 5;
    auto end = message(ActivityEvent::End);
    end.content = {ActivityPhase::Stopped, 0, std::nullopt, "M6 \"tool\" ä", ActivityTool::Spindle, std::nullopt,
                   std::nullopt};
    end.dismissal_date = 9;
    for (const auto& c : {
             Case{"update", update,
                  R"({"ticket":"tk","event":"update","contentState":{"phase":"running","progress":0.5,"estimatedEnd":1700000000,"reason":null,"tool":"laser","piece":2,"pieceCount":3},"urgent":false,"staleDate":1700000300})"},
             Case{"start", start,
                  R"({"ticket":"tk","event":"start","contentState":{"phase":"running","progress":1.0,"estimatedEnd":null,"reason":null,"tool":"spindle"},"staleDate":5})"},
             Case{"end", end,
                  R"({"ticket":"tk","event":"end","contentState":{"phase":"stopped","progress":0.0,"estimatedEnd":null,"reason":"M6 \"tool\" ä","tool":"spindle"},"dismissalDate":9})"},
         }) {
        EXPECT_EQ(activity_request_body(c.message), c.body) << c.name;
    }
}

TEST(RelayRequest, ReasonComesFromReasonThenError) {
    // A reason that is not a string, such as 5, is passed over in favour of the error text. A body
    // that is not an object, or not JSON at all, gives an empty reason and not a failure.
    for (auto [body, reason] : std::initializer_list<std::pair<const char*, const char*>>{
             {"", ""},
             {R"({"reason":"gone"})", "gone"},
             {R"({"reason":5,"error":"bad ticket"})", "bad ticket"},
             {R"({"reason":"first","error":"second"})", "first"},
             {R"(["reason"])", ""},
             {"<html>busy</html>", ""},
             {R"({"error":null})", ""},
         })
        EXPECT_EQ(relay_reason(body), reason) << body;
}

TEST(RelayRequest, LoggedReasonIsCutAt256Characters) {
    EXPECT_EQ(reason_for_log(std::string(300, 'a')).size(), 256u);
    std::string wide;
    // Each character takes two bytes in UTF-8, so the text is 600 bytes long. Counting bytes would
    // stop at 128 characters, while counting characters gives 256 of them in 512 bytes.
    for (int i = 0; i < 300; ++i) wide += "\u00e4";
    EXPECT_EQ(reason_for_log(wide).size(), 512u);  // 256 two-byte characters, none torn
    EXPECT_EQ(reason_for_log("short"), "short");
}

// A relay on loopback TLS, answering per ticket path as scripted.
struct RelayFixture : ::testing::Test {
    tessaline::testing::TempDir dir;
    // Declaration order matters from here on: the server is built from this identity, and its
    // handlers use the mutex and the vectors. All of these must exist before the server starts and
    // outlive it.
    tls::TlsIdentity identity = *tls::load_or_generate_certificate(tls::tls_file_paths(dir.path()), "test", {});
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> agents;
    tessaline::testing::TestServer server{relay_router(), *tls::tls_server_config(identity)};

    http::Router relay_router() {
        http::Router router;
        // The handlers fill the vectors while the test waits elsewhere, so both sides take the
        // mutex. Body and agent are added under one lock, which keeps their indexes matched.
        auto record = [this](http::Request& r) {
            std::lock_guard lock(mutex);
            bodies.push_back(r.body);
            agents.emplace_back(r.headers.find("user-agent").value_or(""));
        };
        router.post("/ok/v1/push", [record](http::Request& r) {
            record(r);
            return http::Response::empty(200);
        });
        router.post("/gone/v1/push", [](http::Request&) { return http::Response::json_text(410, R"({"reason":"Unregistered"})"); });
        // The redirect points at the path that records its requests, so a client that followed it
        // would give itself away with a 200 and a second recorded body.
        router.post("/moved/v1/push", [](http::Request&) {
            auto response = http::Response::empty(301);
            response.headers.add("location", "/ok/v1/push");
            return response;
        });
        router.post("/big/v1/push", [](http::Request&) {
            // 100 KiB of valid JSON, well past the 64 KiB limit, so the empty reason comes from
            // the size and not from a parse error.
            return http::Response::json_text(500, R"({"error":")" + std::string(100 * 1024, 'x') + "\"}");
        });
        router.post("/slow/v1/push", [](http::Request&) {
            std::this_thread::sleep_for(1500ms);
            return http::Response::empty(200);
        });
        return router;
    }

    // Takes just the start of the path, as relay_post adds "/v1/push" itself. The fixture's own
    // certificate serves as the root, so the TLS check against localhost can succeed. The default
    // deadline of 10 s leaves it out of play except where a test shortens it.
    RelayReply post(std::string_view path, std::chrono::milliseconds deadline = 10s) {
        auto transport = http::relay_transport(http::new_https_client_with_root(identity.certificate_pem), deadline);
        boost::asio::io_context io;
        auto url = fmt::format("https://localhost:{}{}", server.port(), path);
        auto reply = boost::asio::co_spawn(
            io, relay_post(transport, url, "/v1/push", push_request_body("t", "c", std::nullopt)), boost::asio::use_future);
        io.run();
        return reply.get();
    }
};

TEST_F(RelayFixture, AnswersBecomeReplies) {
    EXPECT_EQ(post("/ok"), (RelayReply{200, ""}));
    // The trailing slash also shows, over a real connection, that joining the address leaves a
    // single slash.
    EXPECT_EQ(post("/gone/"), (RelayReply{410, "Unregistered"}));
    EXPECT_EQ(post("/moved"), (RelayReply{301, ""}));  // never followed
    // an answer past 64 KiB keeps its status and loses its reason
    EXPECT_EQ(post("/big"), (RelayReply{500, ""}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);  // only the first post reached /ok: the redirect was not followed
    EXPECT_EQ(bodies[0], R"({"ticket":"t","ciphertext":"c"})");
    EXPECT_EQ(agents[0], kUserAgent);
}

TEST_F(RelayFixture, ARelayThatDoesNotAnswerInTimeGivesStatusZero) {
    // The server sleeps 1,500 ms against a deadline of 300 ms, so the reply must come from the
    // deadline and carry the fixed timeout text.
    EXPECT_EQ(post("/slow", 300ms), (RelayReply{0, std::string(kRelayTimeout)}));
}

TEST_F(RelayFixture, ARefusedConnectionGivesStatusZeroWithTheClientsText) {
    auto transport = http::relay_transport(http::new_https_client_with_root(identity.certificate_pem));
    boost::asio::io_context io;
    // Calls the transport directly with a full address, since relay_post would add the path.
    // Nothing is expected to listen on port 1, so the connection is refused at once.
    auto reply = boost::asio::co_spawn(io, transport(RelayPost{"https://127.0.0.1:1/v1/push", "{}"}),
                                       boost::asio::use_future);
    io.run();
    auto got = reply.get();
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.reason.empty());
    // Status 0 stands for a timeout as well as a failed connection, so the reason is what tells
    // the two apart.
    EXPECT_NE(got.reason, kRelayTimeout);
}

}  // namespace
}  // namespace tessaline::push
