/*
 * Checks where a request's token is taken from, which addresses count as loopback and what the 401
 * answer holds. Plain requests look at the Authorization header and then the cookie; socket
 * requests look at the query and then the cookie.
 */
#include "http/auth.hpp"

#include <gtest/gtest.h>

namespace tessaline::http {
namespace {

// Repeated names stay separate fields in the given order, which the case with three cookie headers
// depends on.
Headers with(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto [n, v] : fields) h.add(n, v);
    return h;
}

// A bearer header that yields no token is passed over in favour of the cookie, not treated as a
// failure. Cookie values are trimmed and percent-decoded, and a broken escape is left alone:
// x%20y%zz becomes "x y%zz".
TEST(TokenFromRequest, BearerHeaderElseCookie) {
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::string> token;
    } cases[] = {
        {"bearer", with({{"Authorization", "Bearer abc"}}), "abc"},
        {"spaces and mixed case", with({{"authorization", "   bEaReR    abc  "}}), "abc"},
        {"tab separator", with({{"authorization", "Bearer\tabc"}}), "abc"},
        {"scheme alone falls back", with({{"authorization", "Bearer"}, {"cookie", "auth_token=c"}}), "c"},
        {"other scheme falls back", with({{"authorization", "Basic abc"}, {"cookie", "auth_token=c"}}), "c"},
        {"byte above 0x7e falls back", with({{"authorization", "Bearer ab\xC3\xA9"}, {"cookie", "auth_token=c"}}),
         "c"},
        {"nothing", with({}), std::nullopt},
        {"cookie trimmed and decoded", with({{"cookie", "a=1;  auth_token = x%20y%zz ; b=2"}}), "x y%zz"},
        {"first cookie header that has it", with({{"cookie", "a=1"}, {"cookie", "auth_token=2"}, {"cookie", "auth_token=3"}}),
         "2"},
        {"empty cookie value is a token", with({{"cookie", "auth_token="}}), ""},
        {"name case matters", with({{"cookie", "Auth_Token=1"}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(token_from_request(c.headers), c.token) << c.name;
}

TEST(TokenFromSocketRequest, QueryElseCookie) {
    auto cookie = with({{"cookie", "auth_token=c"}});
    // Query values are decoded as form data, so + is a space and %21 an exclamation mark.
    EXPECT_EQ(token_from_socket_request("/socket.io/?EIO=4&token=a+b%21", cookie), "a b!");
    // The first token decides: as it is empty, the cookie is used and the later one is ignored.
    EXPECT_EQ(token_from_socket_request("/socket.io/?token=&token=later", cookie), "c");
    EXPECT_EQ(token_from_socket_request("/socket.io/?&&x=1&token=t", cookie), "t");
    EXPECT_EQ(token_from_socket_request("/socket.io/", cookie), "c");
    EXPECT_EQ(token_from_socket_request("/socket.io/?tok=1", Headers()), std::nullopt);
}

TEST(Loopback, Addresses) {
    for (const char* yes : {"127.8.9.10", "127.0.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(boost::asio::ip::make_address(yes))) << yes;
    for (const char* no : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "10.0.0.1"})
        EXPECT_FALSE(is_loopback_address(boost::asio::ip::make_address(no))) << no;
}

TEST(Unauthorized, PlainText) {
    auto r = unauthorized();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized");
    EXPECT_EQ(r.headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tessaline::http
