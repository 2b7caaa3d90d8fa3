/*
 * Checks the router's matching rules and the text decoding that goes with them, without pairing or
 * a network. Most tests build the same sample router, whose handlers answer with their own name
 * and the parameters they were given, so a response body shows which route was taken. Requests
 * carry only a method and a target. The last test calls the decoding functions directly.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace tessaline::http {
namespace {

// The answer lists the parameters after the name: "device" called with device_id "abc" gives
// "device device_id=abc". A wrong route or a wrongly cut parameter thus shows in the body.
Handler says(std::string text) {
    return [text](Request& r) {
        std::string body = text;
        for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
        return Response::text(200, body, "text/plain");
    };
}

Response call(const Router& router, std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return router.handle(r);
}

// The inner router is complete before it is nested. Its two /devices routes overlap on purpose:
// "me" also fits {device_id}, and both take DELETE, so the tests can see which one wins.
Router sample_router() {
    Router pair;
    pair.get("/info", says("info"));
    pair.del("/devices/me", says("sign-out"));
    pair.route("/devices/{device_id}", "PATCH,DELETE", says("device"));
    Router router;
    router.get("/api/health", says("health"));
    router.nest("/api/pair", pair);
    router.route("/api/watch/files", "GET,POST", says("files"));
    router.get("/api/job/{id}/{revision}/product", says("product"));
    router.fallback([](Request& r) { return Response::text(404, "fallback " + std::string(r.path()), "text/plain"); });
    return router;
}

TEST(Router, RoutesByPathMethodAndParameters) {
    // The query is left out of the match, and a parameter arrives decoded: a%20b becomes "a b". A
    // parameter needs at least one character, so a path ending in /devices/ falls through to the
    // fallback, which sees the full path.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/health", 200, "health"},
        {"GET", "/api/health?x=1", 200, "health"},
        {"GET", "/api/pair/info", 200, "info"},
        {"DELETE", "/api/pair/devices/me", 200, "sign-out"},  // the literal path wins
        {"DELETE", "/api/pair/devices/abc", 200, "device device_id=abc"},
        {"PATCH", "/api/pair/devices/a%20b", 200, "device device_id=a b"},
        {"POST", "/api/watch/files", 200, "files"},
        {"GET", "/api/job/j1/3/product", 200, "product id=j1 revision=3"},
        {"GET", "/api/health/", 404, "fallback /api/health/"},  // no trailing-slash match
        {"GET", "/api/pair", 404, "fallback /api/pair"},
        {"GET", "/api/pair/devices/", 404, "fallback /api/pair/devices/"},
        {"GET", "/nothing", 404, "fallback /nothing"},
    };
    auto router = sample_router();
    for (const auto& c : cases) {
        auto r = call(router, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
}

TEST(Router, OtherMethodOnARoutedPathIs405WithAllow) {
    auto router = sample_router();
    // PATCH on /devices/me is refused although the {device_id} route takes PATCH: the path is
    // settled first, and the method cannot move the request to another route. HEAD is listed
    // wherever GET is.
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    } cases[] = {
        {"POST", "/api/health", "GET,HEAD"},
        {"PATCH", "/api/pair/devices/me", "DELETE"},
        {"PUT", "/api/watch/files", "GET,HEAD,POST"},
    };
    for (const auto& c : cases) {
        auto r = call(router, c.method, c.target);
        EXPECT_EQ(r.status, 405) << c.target;
        EXPECT_EQ(r.headers.find("allow"), c.allow) << c.target;
        EXPECT_TRUE(r.body.empty());
    }
}

TEST(Router, HeadIsServedByGet) {
    auto r = call(sample_router(), "HEAD", "/api/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "health");  // the connection drops the body
}

TEST(Router, LayerWrapsRoutesThe405AndTheFallback) {
    auto router = sample_router();
    // A layer may answer by itself without calling inner. It does so for /socket.io, which has no
    // route and would otherwise end in the fallback.
    router.layer([](Handler inner) -> Handler {
        return [inner](Request& r) {
            if (r.path().starts_with("/socket.io")) return Response::text(200, "socket", "text/plain");
            auto out = inner(r);
            out.headers.add("x-layer", "1");
            return out;
        };
    });
    EXPECT_EQ(call(router, "GET", "/socket.io/?EIO=4").body, "socket");
    EXPECT_EQ(call(router, "GET", "/api/health").headers.find("x-layer"), "1");
    EXPECT_EQ(call(router, "POST", "/api/health").headers.find("x-layer"), "1");
    EXPECT_EQ(call(router, "GET", "/zzz").headers.find("x-layer"), "1");
}

TEST(Router, WithoutFallbackUnmatchedIs404Empty) {
    Router router;
    router.get("/", says("root"));
    auto r = call(router, "GET", "/x");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(call(router, "GET", "").body, "root");  // an empty path counts as "/"
}

TEST(Router, RoutingAPathAndMethodTwiceIsRefused) {
    Router router;
    router.get("/a", says("a"));
    // The second handler does not quietly replace the first; the clash is reported while the
    // routes are being set up.
    EXPECT_THROW(router.get("/a", says("b")), std::logic_error);
}

TEST(Message, PercentDecodingAndUtf8Repair) {
    // An escape that is not two hex digits stays as it was written, as with %zz and the cut-off
    // %4. A plus sign becomes a space only when the second argument asks for it.
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The bytes EF BF BD are U+FFFD, the replacement mark. E2 82 could have begun a valid
    // character and gets one mark for both bytes, while ED can never be followed by A0, so there
    // each of the three bytes gets its own.
    EXPECT_EQ(to_valid_utf8("\xFF"), "\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");       // truncated sequence: one mark
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace tessaline::http
