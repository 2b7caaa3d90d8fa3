/*
 * Tests the guards that decide from a request's headers whether it may reach a route. One accepts
 * a request only if its Host names this machine, by address, by known name or by a lookup; another
 * refuses requests that carry the marks of a web page; a third refuses bodies. Handlers are called
 * directly, and a guarded handler counts its runs to show whether the guard let a request through.
 * A lookup turns the answer into deferred work, which the test runs on its own I/O context.
 */
#include "http/open_route_guards.hpp"

#include "state/app_state.hpp"
#include "state/host_names.hpp"

#include "http/deferred.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaline::http {
namespace {

TEST(OpenRouteGuards, OwnHostIsAnAddressOrOneOfTheNames) {
    // The callback supplies "lan" as a further domain, which is why "shop-pc.lan" counts as own
    // beside the bare name and "shop-pc.local".
    HostNames names("shop-pc", "", [] { return std::vector<std::string>{"lan"}; });
    struct Case {
        const char* host;
        bool own;
    };
    // Ports, an empty port, brackets, zone ids, a final dot and outer spaces are accepted.
    // Shortened or purely numeric forms of an address are not, nor are a malformed port, stray
    // brackets or an own name used as the front of a longer one.
    for (const auto& [host, own] : std::vector<Case>{
             {"", true},
             {"127.0.0.1", true},
             {"127.0.0.1:8000", true},
             {"192.168.1.20:8000", true},
             {"10.0.0.7:", true},
             {"[::1]", true},
             {"[::1]:8000", true},
             {"[fe80::1%25eth0]:8000", true},
             {"[fe80::1%eth0]", true},
             {"[::ffff:192.168.1.20]:8000", true},
             {"fe80::1", true},
             {"localhost:8000", true},
             {"shop-pc:8000", true},
             {"shop-pc.local.:8000", true},
             {"shop-pc.lan", true},
             {" shop-pc.local ", true},
             {"evil.example", false},
             {"evil.example:8000", false},
             {"shop-pc.evil.example:8000", false},
             {"127.0.0.1.nip.io", false},
             {"0x7f.1", false},
             {"2130706433", false},
             {"127.1", false},
             {"127.0.0.1:80a", false},
             {"127.0.0.1:8000:1", false},
             {"[::1", false},
             {"[::1]8000", false},
             {"[evil.example]:8000", false},
             {"[%25eth0]", false},
         }) {
        EXPECT_EQ(own_host(host, &names), own) << host;
    }
    // without names, addresses only
    EXPECT_TRUE(own_host("127.0.0.1:8000", nullptr));
    // "localhost" is a name, not an address, so it needs the list of names to be accepted.
    EXPECT_FALSE(own_host("localhost", nullptr));
}

// Adds the headers one by one in the given order, so a case can repeat a name, as the tests with
// two Host fields do.
Request request_with(std::vector<Header> headers) {
    Request r;
    r.method = "POST";
    r.target = "/api/pair/window/open";
    for (auto& [name, value] : headers) r.headers.add(name, value);
    return r;
}

TEST(OpenRouteGuards, EveryHostOfARequestMustBeOwn) {
    AppState state;
    state.host_names = std::make_shared<HostNames>("shop-pc");
    // A request without any Host field is let through.
    EXPECT_FALSE(foreign_host_refusal(request_with({}), state));
    EXPECT_FALSE(foreign_host_refusal(request_with({{"Host", "shop-pc.local:8000"}}), state));
    // The first Host is fine and the second is not. Looking at the first alone would accept this
    // request; the message names the one that failed.
    auto refused = foreign_host_refusal(request_with({{"host", "127.0.0.1"}, {"Host", "evil.example"}}), state);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 421);
    EXPECT_EQ(refused->body, R"({"error":"unknown host name: evil.example"})");
    // The byte FF is not valid UTF-8. The answer carries the replacement character in its place,
    // which keeps the JSON well formed.
    auto bytes = foreign_host_refusal(request_with({{"Host", "evil\xFF.example"}}), state);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->body, "{\"error\":\"unknown host name: evil\xEF\xBF\xBD.example\"}");

    int ran = 0;
    auto guarded = for_own_host(state, [&](Request&) {
        ++ran;
        return Response::empty(200);
    });
    auto foreign = request_with({{"Host", "evil.example:8000"}});
    EXPECT_EQ(guarded(foreign).status, 421);
    auto own = request_with({{"Host", "localhost:8000"}});
    EXPECT_EQ(guarded(own).status, 200);
    // Two requests, one run: the foreign one was answered by the guard and did not reach the
    // handler.
    EXPECT_EQ(ran, 1);
}

// A name of the local network is looked up when first seen, on the blocking
// pool (never the I/O thread that serves the request), and its answer kept.
TEST(OpenRouteGuards, ANameIsLookedUpWhenFirstSeenAndItsAnswerKept) {
    using boost::asio::ip::make_address;
    AppState state;
    state.host_names = std::make_shared<HostNames>("shop-pc", "", [] { return std::vector<std::string>{}; });
    boost::asio::io_context io;
    const auto io_thread = std::this_thread::get_id();
    // Atomic because the lookup runs on another thread while this one drives the I/O context.
    std::atomic<int> asked{0};
    std::atomic<bool> asked_on_io{false};
    // The first function resolves a name and the second lists this machine's addresses. "vm.lan"
    // resolves to an own address alone; other names also get one that is not own, and a single
    // such address is enough for refusal.
    state.host_names->look_up_with(
        [&](const std::string& name) {
            ++asked;
            if (std::this_thread::get_id() == io_thread) asked_on_io = true;
            if (name == "vm.lan") return std::vector{make_address("192.168.1.20")};
            return std::vector{make_address("192.168.1.20"), make_address("203.0.113.9")};
        },
        [] { return std::vector{make_address("192.168.1.20")}; });
    int ran = 0;
    auto guarded = for_own_host(state, [&](Request&) {
        ++ran;
        return Response::empty(200);
    });
    struct Answer {
        int status;
        bool waited;  // deferred for a lookup
    };
    // Sends one request through the guard and reports whether it had to wait. An answer without
    // deferred work was decided on the spot.
    auto answer = [&](const char* host) {
        auto request = request_with({{"Host", host}});
        auto response = guarded(request);
        if (!response.deferred) return Answer{response.status, false};
        auto done = boost::asio::co_spawn(io, response.deferred->work(), boost::asio::use_future);
        // run() leaves the context stopped once its work is done, so without a restart the second
        // deferred answer would never be run.
        io.restart();
        io.run();
        return Answer{done.get().status, true};
    };
    auto first = answer("vm.lan:8000");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.waited);
    // Other letter case and no port, yet the answer kept for "vm.lan:8000" applies.
    auto again = answer("VM.lan");
    EXPECT_EQ(again.status, 200);
    EXPECT_FALSE(again.waited);
    auto rebinding = answer("rebind.example:8000");
    EXPECT_EQ(rebinding.status, 421);
    EXPECT_TRUE(rebinding.waited);
    // Refusals are kept too, so asking again costs no second lookup.
    auto still = answer("rebind.example");
    EXPECT_EQ(still.status, 421);
    EXPECT_FALSE(still.waited);
    EXPECT_EQ(answer("evil\xff.example").status, 421);
    // Five requests but two lookups: one for each valid name, and none for the host with the
    // invalid byte.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_FALSE(asked_on_io.load());
    // The handler ran for the two "vm.lan" requests and for nothing else.
    EXPECT_EQ(ran, 2);
}

TEST(OpenRouteGuards, WhatOnlyBrowsersSendIsRefused) {
    struct Case {
        std::vector<Header> headers;
        bool refused;
    };
    // An Origin field is refused whatever its value, even empty. Sec-Fetch-Site passes as "none"
    // or "same-origin", ignoring case and outer spaces; unknown values are refused, and with
    // repeated fields one bad value is enough.
    for (const auto& [headers, refused] : std::vector<Case>{
             {{}, false},
             {{{"Sec-Fetch-Site", "none"}}, false},
             {{{"Sec-Fetch-Site", "same-origin"}}, false},
             {{{"Sec-Fetch-Site", " Same-Origin "}}, false},
             {{{"Content-Type", "text/plain"}}, false},
             {{{"Origin", "http://evil.example"}}, true},
             {{{"Origin", "null"}}, true},
             {{{"Origin", ""}}, true},
             {{{"Sec-Fetch-Site", "cross-site"}}, true},
             {{{"Sec-Fetch-Site", "same-site"}}, true},
             {{{"Sec-Fetch-Site", "something-new"}}, true},
             {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, true},
             {{{"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}}, true},
         }) {
        auto answer = web_page_refusal(request_with(headers));
        EXPECT_EQ(answer.has_value(), refused) << (headers.empty() ? "no headers" : headers.front().value);
        if (answer) {
            EXPECT_EQ(answer->status, 403);
            EXPECT_EQ(answer->body, R"({"error":"requests from web pages are refused"})");
        }
    }
}

// With a limit of 0 the first body byte is already too much, so the policy's answer for oversized
// bodies serves as the refusal: a 403 with its own message.
TEST(OpenRouteGuards, ALocalRequestsBodyIsRefusedUnread) {
    auto policy = no_body_policy("POST /api/pair/window/open");
    EXPECT_FALSE(policy.streamed);
    EXPECT_EQ(policy.limit, 0u);
    auto answer = policy.too_large();
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, R"({"error":"a local request has no body"})");
}

}  // namespace
}  // namespace tessaline::http
