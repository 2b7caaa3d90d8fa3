/*
 * Checks device tokens, which are JWTs signed with HMAC-SHA256, and the base64url coding beneath
 * them. A small signer built directly on OpenSSL makes tokens with headers and claims that
 * issue_device_token would not produce, so verify_device_token is tested against a second
 * implementation of the signature and not just against its own issuer.
 */
#include "pairing/device_token.hpp"

#include "byte_text.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace tessaline::pairing {
namespace {

// The 64 characters themselves are the key; they are not decoded from hex first.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Signs whatever header and claims it is given without checking them, so a row can be wrong in one
// point while its signature is right. The signature covers the two encoded parts and the dot
// between them, not the raw JSON.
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
    // The order of the claims and the escaped quotes are compared as text, so another order would
    // fail although it is equal JSON.
    EXPECT_EQ(base64url_decode(token.substr(first + 1, second - first - 1)),
              R"({"deviceId":"dev-1","deviceName":"Phone \"A\"","iat":1700000000})");
    EXPECT_EQ(verify_device_token(kSecret, token, 1700000001), "dev-1");
    EXPECT_EQ(verify_device_token("other", token, 1700000001), std::nullopt);
}

TEST(DeviceToken, VerificationRefusesEveryFaultyForm) {
    // The same unit as the exp and nbf claims below. A token with exp 1000 is already over at
    // 1000, and one with nbf 1000 is already valid.
    const std::int64_t now = 1000;
    auto good = sign(kSecret, kHeader, R"({"deviceId":"d"})");
    // exp and nbf count when they are whole numbers and are otherwise ignored, while deviceId must
    // be a text that is not empty. A signature has to decode to exactly 32 bytes, so 31 and 33 are
    // both refused.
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
    // HMAC-SHA256 works on blocks of 64 bytes and replaces a longer key by its hash; 100 bytes
    // take that path.
    std::string long_key(100, 'k');
    auto token = issue_device_token(long_key, "d", "n", 1);
    EXPECT_EQ(verify_device_token(long_key, token, 2), "d");
}

TEST(Base64Url, StrictDecoding) {
    // The bytes fb ff give the six-bit groups 62, 63 and 60, the last one filled up with two zero
    // bits, hence "-", "_" and "8". A "9" would be 61 and set one of those spare bits, so decoding
    // it is refused below.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64url_decode("-_9"), std::nullopt);  // leftover low bits set
    EXPECT_EQ(base64url_decode("QQ=="), std::nullopt);
    // One character holds six bits, too few for a byte.
    EXPECT_EQ(base64url_decode("Q"), std::nullopt);
    EXPECT_EQ(base64url_decode("a+b/"), std::nullopt);
    EXPECT_EQ(base64url_decode(""), "");
}


}  // namespace
}  // namespace tessaline::pairing
