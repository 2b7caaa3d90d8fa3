/*
 * Checks the pairing routes by handing requests straight to the router and reading back the
 * responses. The fixture builds a real pairing service on a temporary directory with a clock that
 * stands still, puts it in the application state and makes the router from that state. Each test
 * then sends requests with a chosen peer address, headers and body, and often looks at the service
 * itself to see that a refusal changed nothing there. The fixture never runs its io_context; the
 * one answer that is worked out later is driven by run_coro.
 */
#include "http/deferred.hpp"
#include "http/main_router.hpp"
#include "http/pair/pair_routes.hpp"
#include "pairing/service.hpp"
#include "state/host_names.hpp"
#include "tests/runtime/run_coro.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline::http {
namespace {

// The pairing routes without a network: requests go straight to the router.
class PairRoutesTest : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with the window closed, no pending request and
    // one paired device. The router is made last because its handlers work on copies of state_,
    // which must have all its parts by then.
    void SetUp() override {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", "f", {}});
        // The clock always gives the same millisecond, so expiry times can be compared exactly and
        // nothing expires while a test runs.
        state_.pairing = pairing::start_pairing(core, dir_ / "tessaline-core.json",
                                                [] { return std::int64_t{1'767'225'600'000}; }, io_.get_executor());
        state_.server_info = std::make_shared<ServerInfo>();
        // AppState is copied into every handler, and its channel ends must be real to be copied.
        auto [summary_tx, summary_rx] = watch_channel<MachineStateSummary>(json::Value());
        state_.driver = native_driver_link(std::move(summary_rx));
        // The lookup yields an empty list, so shop-pc is the one name given here that the host
        // name test can count on.
        state_.host_names = std::make_shared<HostNames>("shop-pc", "", [] { return std::vector<std::string>{}; });
        router_ = pairing_router(state_);
    }

    // The defaults describe a caller on this computer with no headers and no body; a test names
    // only what differs. The strings and headers are taken by value so that they can be moved into
    // the request.
    Response call(std::string method, std::string target, std::string peer = "127.0.0.1", std::string body = "",
                  std::vector<Header> headers = {}) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.peer.address = boost::asio::ip::make_address(peer);
        r.body = std::move(body);
        for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
        return router_.handle(r);
    }

    // Asks the service and not a route, so a wrong answer from the router cannot hide a window
    // that did open.
    bool window_open() { return state_.pairing->pairing_window_status().open; }

    // Members are destroyed in reverse order: the router and the state go before io_, whose
    // executor the service was given, and the directory goes last.
    testing::TempDir dir_;
    boost::asio::io_context io_;
    AppState state_;
    Router router_;
};

TEST_F(PairRoutesTest, WindowOpensOnlyFromLoopbackPeers) {
    struct Case {
        const char* peer;
        int status;
    };
    // The whole IPv4 loopback range counts, not just its first address, and an IPv4 address mapped
    // into IPv6 is judged by the address inside it. The accepted peers come first, so the window
    // is already open when the others are refused: the 403 depends on the peer alone.
    for (auto [peer, status] : std::vector<Case>{{"127.0.0.1", 200},
                                                 {"127.8.9.10", 200},
                                                 {"::1", 200},
                                                 {"::ffff:127.0.0.1", 200},
                                                 {"192.168.1.20", 403},
                                                 {"::ffff:192.168.1.20", 403},
                                                 {"fe80::1", 403},
                                                 {"10.0.0.1", 403}}) {
        SCOPED_TRACE(peer);
        auto res = call("POST", "/window/open", peer);
        EXPECT_EQ(res.status, status);
        if (status == 403) {
            EXPECT_EQ(res.body, R"({"error":"loopback only"})");
        }
    }
    // Opens a window that is already open. With the clock still at 1767225600000, 120 seconds give
    // 1767225600000 + 120000 = 1767225720000 as the expiry.
    auto res = call("POST", "/window/open");
    EXPECT_EQ(res.body,
              R"({"status":"ok","window":{"expiresAt":1767225720000,"open":true,"remainingSeconds":120,"restrictedToFingerprint":null}})");
}

// A web page in a browser on this computer is a loopback peer too.
TEST_F(PairRoutesTest, TheWindowOpensForLocalProgramsNotForWebPages) {
    struct Case {
        std::vector<Header> headers;
        int status;
        const char* body;
    };
    // Either Origin or Sec-Fetch-Site is enough for a 403, even an Origin of "null". The last case
    // is a page that the browser holds to be same-origin because its own name resolved to this
    // computer; the foreign name in Host gives it away, hence 421 and not 403.
    for (const auto& c : std::vector<Case>{
             {{{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403,
              R"({"error":"requests from web pages are refused"})"},
             {{{"Sec-Fetch-Site", "same-site"}}, 403, R"({"error":"requests from web pages are refused"})"},
             {{{"Origin", "null"}}, 403, R"({"error":"requests from web pages are refused"})"},
             {{{"Host", "evil.example:8000"}, {"Origin", "http://evil.example:8000"}, {"Sec-Fetch-Site", "same-origin"}},
              421, R"({"error":"unknown host name: evil.example:8000"})"},
         }) {
        SCOPED_TRACE(c.body);
        auto res = call("POST", "/window/open", "127.0.0.1", "", c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_FALSE(window_open());
    }
    // the body is refused before any of it is read
    Request head;
    head.method = "POST";
    head.target = "/window/open";
    // The head carries only a method and a target, so the policy comes from the route. With a
    // limit of 0 any body is too large, and the answer for that is this route's 403 instead of a
    // 413.
    const auto& policy = router_.body_policy(head);
    EXPECT_EQ(policy.limit, 0u);
    EXPECT_EQ(policy.too_large().status, 403);

    // what the local client sends
    EXPECT_EQ(call("POST", "/window/open", "127.0.0.1", "", {{"Host", "127.0.0.1"}}).status, 200);
    // The loop above left the window closed, so it was this last request that opened it.
    EXPECT_TRUE(window_open());
}

TEST_F(PairRoutesTest, TheOpenRoutesAnswerTheServersOwnNamesOnly) {
    // The second name begins with the server's own name but belongs to another domain, so
    // comparing prefixes would wrongly let it through.
    for (const char* host : {"evil.example", "shop-pc.evil.example:8000"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(call("GET", "/info", "192.168.1.30", "", {{"Host", host}}).status, 421);
        EXPECT_EQ(call("GET", "/status?requestId=x", "192.168.1.30", "", {{"Host", host}}).status, 421);
        EXPECT_EQ(call("POST", "/request", "192.168.1.30", R"({"deviceName":"Page","clientUUID":"u"})", {{"Host", host}})
                      .status,
                  421);
        // The 421 must come before the request is recorded, otherwise a page could still put up a
        // pairing request.
        EXPECT_FALSE(state_.pairing->pending_request());
    }
    // A port, the .local ending and upper case make no difference to the match. The two IP
    // literals pass although the fixture never gave them to HostNames.
    for (const char* host : {"192.168.1.20:8000", "shop-pc.local:8000", "SHOP-PC", "[fe80::2]:8000"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(call("GET", "/info", "192.168.1.30", "", {{"Host", host}}).status, 200);
        EXPECT_EQ(call("GET", "/status?requestId=x", "192.168.1.30", "", {{"Host", host}}).status, 200);
    }
    // a route that needs a token is left to it
    EXPECT_EQ(call("GET", "/pending", "192.168.1.30", "", {{"Host", "evil.example"}}).status, 401);
}

TEST_F(PairRoutesTest, StatusQueryDecoding) {
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // %7A decodes to "z", an id nobody has, which is a normal 200 answer. A key without "=" counts
    // as missing. A repeated key is refused even when both values agree, and %FF is refused
    // because that byte cannot occur in UTF-8.
    for (const auto& c : std::vector<Case>{
             {"/status?requestId=%7A", 200, R"({"status":"unknown"})"},
             {"/status?x=1", 400, R"({"error":"requestId is required"})"},
             {"/status?requestId", 400, R"({"error":"requestId is required"})"},
             {"/status?requestId=a&requestId=a", 400, "Failed to deserialize query string: duplicate field `requestId`"},
             {"/status?requestId=%FF", 400, "Failed to deserialize query string: invalid UTF-8"},
         }) {
        SCOPED_TRACE(c.target);
        auto res = call("GET", c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST_F(PairRoutesTest, AnOversizedPairingRequestIsRefusedAndNothingKept) {
    // The JSON around the name takes 34 bytes. A name of 65536 therefore makes a body of 65570
    // bytes, and one of 65436 makes 65470, so the two calls lie on either side of 64 KiB.
    auto body = [](std::size_t name_bytes) {
        return R"({"deviceName":")" + std::string(name_bytes, 'n') + R"(","clientUUID":"u"})";
    };
    auto big = call("POST", "/request", "127.0.0.2", body(64 * 1024));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_FALSE(state_.pairing->pending_request());
    // SetUp has already started the service, so this also shows that starting alone does not write
    // the file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tessaline-core.json"));

    auto fits = call("POST", "/request", "127.0.0.3", body(64 * 1024 - 100));
    // Only "not 413" is asked, because an accepted request is answered through deferred work, as
    // the next test shows.
    EXPECT_NE(fits.status, 413);
    ASSERT_TRUE(state_.pairing->pending_request());
    EXPECT_EQ(state_.pairing->pending_request()->device_name.size(), 64 * 1024 - 100);
}

// The long poll's answer is worked out after the handler returns; a newer
// request that supersedes it before then must still reach it.
TEST_F(PairRoutesTest, ARequestSupersededBeforeItsLongPollWaitsHearsSo) {
    auto first = call("POST", "/request", "127.0.0.2", R"({"deviceName":"Tablet","clientUUID":"u1"})");
    ASSERT_TRUE(first.deferred);
    // Read before the second request, which takes over the pending slot and with it the id that
    // can be seen there.
    auto first_id = state_.pairing->pending_request()->request_id;
    auto second = call("POST", "/request", "127.0.0.3", R"({"deviceName":"Laptop","clientUUID":"u2"})");
    ASSERT_TRUE(second.deferred);
    // The work starts only now, after the second request. If it waited just for changes from here
    // on, it would miss the one that already happened.
    auto answer = testing::run_coro(first.deferred->work());
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"requestId":")" + first_id + R"(","status":"superseded"})");
}

TEST_F(PairRoutesTest, DecisionErrorAnswers) {
    using K = pairing::DecisionError::Kind;
    // Both the attempted action and the state of the request go into the message.
    EXPECT_EQ(decision_error_response({K::WrongStatus, pairing::PendingStatus::Expired}, "deny").body,
              R"({"error":"cannot deny request in status expired"})");
    EXPECT_EQ(decision_error_response({K::ApproverNotPaired}, "approve").status, 403);
    EXPECT_EQ(decision_error_response({K::NoMatchingPendingRequest}, "approve").status, 404);
    // A kind without an answer of its own here becomes a plain 500 whose body does not tell which
    // kind it was.
    auto internal = decision_error_response({K::RateLimited}, "approve");
    EXPECT_EQ(internal.status, 500);
    EXPECT_EQ(internal.body, R"({"error":"internal error"})");
}

}  // namespace
}  // namespace tessaline::http
