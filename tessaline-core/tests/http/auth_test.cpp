#include "http/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace tessaline::http {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string sign(std::string_view secret, std::string_view header_json, std::string_view claims_json) {
    std::string input = base64url_encode(header_json) + "." + base64url_encode(claims_json);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

TEST(DeviceToken, IssuedTokenHasTheFixedHeaderAndClaimsInOrder) {
    auto token = issue_device_token(kSecret, "dev-1", "Phone \"A\"", 1700000000);
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    EXPECT_EQ(base64url_decode(token.substr(0, first)), std::string(kHeader));
    EXPECT_EQ(base64url_decode(token.substr(first + 1, second - first - 1)),
              R"({"deviceId":"dev-1","deviceName":"Phone \"A\"","iat":1700000000})");
    EXPECT_EQ(verify_device_token(kSecret, token, 1700000001), "dev-1");
    EXPECT_EQ(verify_device_token("other", token, 1700000001), std::nullopt);
}

TEST(DeviceToken, VerificationRefusesEveryFaultyForm) {
    const std::int64_t now = 1000;
    auto good = sign(kSecret, kHeader, R"({"deviceId":"d"})");
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    } cases[] = {
        {"good", good, true},
        {"fourth part", good + ".x", false},
        {"two parts", good.substr(0, good.rfind('.')), false},
        {"alg lower case", sign(kSecret, R"({"alg":"hs256"})", R"({"deviceId":"d"})"), false},
        {"no alg", sign(kSecret, R"({"typ":"JWT"})", R"({"deviceId":"d"})"), false},
        {"alg twice", sign(kSecret, R"({"alg":"HS256","alg":"HS256"})", R"({"deviceId":"d"})"), false},
        {"other members in any order", sign(kSecret, R"({"kid":"1","typ":"x","alg":"HS256"})", R"({"deviceId":"d"})"),
         true},
        {"header as array", sign(kSecret, R"(["HS256"])", R"({"deviceId":"d"})"), true},
        {"trailing text in header", sign(kSecret, R"({"alg":"HS256"}x)", R"({"deviceId":"d"})"), false},
        {"exp equal to now", sign(kSecret, kHeader, R"({"deviceId":"d","exp":1000})"), false},
        {"exp one later", sign(kSecret, kHeader, R"({"deviceId":"d","exp":1001})"), true},
        {"exp as string ignored", sign(kSecret, kHeader, R"({"deviceId":"d","exp":"1"})"), true},
        {"exp as fraction ignored", sign(kSecret, kHeader, R"({"deviceId":"d","exp":1.5})"), true},
        {"nbf one after now", sign(kSecret, kHeader, R"({"deviceId":"d","nbf":1001})"), false},
        {"nbf now", sign(kSecret, kHeader, R"({"deviceId":"d","nbf":1000})"), true},
        {"empty deviceId", sign(kSecret, kHeader, R"({"deviceId":""})"), false},
        {"no deviceId", sign(kSecret, kHeader, R"({"deviceName":"x"})"), false},
        {"deviceId not text", sign(kSecret, kHeader, R"({"deviceId":5})"), false},
        {"claims not JSON", sign(kSecret, kHeader, "{"), false},
        {"padded signature", good + "=", false},
        {"31-byte signature", good.substr(0, good.rfind('.') + 1) + base64url_encode(std::string(31, 'x')), false},
        {"33-byte signature", good.substr(0, good.rfind('.') + 1) + base64url_encode(std::string(33, 'x')), false},
        {"empty", "", false},
        {"dots only", "..", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_device_token(kSecret, c.token, now).has_value(), c.accepted) << c.name;
}

TEST(DeviceToken, KeyLongerThanABlockIsHashedFirst) {
    std::string long_key(100, 'k');
    auto token = issue_device_token(long_key, "d", "n", 1);
    EXPECT_EQ(verify_device_token(long_key, token, 2), "d");
}

TEST(Base64Url, StrictDecoding) {
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64url_decode("-_9"), std::nullopt);  // leftover low bits set
    EXPECT_EQ(base64url_decode("QQ=="), std::nullopt);
    EXPECT_EQ(base64url_decode("Q"), std::nullopt);
    EXPECT_EQ(base64url_decode("a+b/"), std::nullopt);
    EXPECT_EQ(base64url_decode(""), "");
}

Headers with(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto [n, v] : fields) h.add(n, v);
    return h;
}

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
    EXPECT_EQ(token_from_socket_request("/socket.io/?EIO=4&token=a+b%21", cookie), "a b!");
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
