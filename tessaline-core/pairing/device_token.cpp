/*
 * Makes and checks the signed tokens by which a paired device is recognised. Issuing joins the
 * base64url header and claims with a dot and signs that text; verifying splits the token,
 * recomputes the signature over the same text and only then reads the claims. A failed check gives
 * an empty result without a reason. Both sides need the same secret, so changing it ends the
 * tokens issued before.
 */
#include "pairing/device_token.hpp"

#include "byte_text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tessaline/json/json.hpp>

#include <array>

namespace tessaline::pairing {

namespace {

constexpr std::string_view kHeaderText = R"({"alg":"HS256","typ":"JWT"})";

// Only alg is mapped, as verification looks at nothing else in the header.
struct JwtHeader {
    std::string alg;
};
[[maybe_unused]] auto json_record(json::tag<JwtHeader>) {
    return json::Record<JwtHeader>("Header").field("alg", &JwtHeader::alg);
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

}  // namespace

// No exp claim is written, so time alone does not end a token made here; iat is in seconds, and
// verify_device_token does not read it.
std::string issue_device_token(std::string_view secret, std::string_view device_id, std::string_view device_name,
                               std::int64_t issued_at_seconds) {
    std::string claims;
    json::Writer w(claims);
    w.begin_object();
    w.key("deviceId");
    w.string(device_id);
    w.key("deviceName");
    w.string(device_name);
    w.key("iat");
    w.i64(issued_at_seconds);
    w.end_object();
    std::string input = base64url_encode(kHeaderText) + "." + base64url_encode(claims);
    auto mac = hmac_sha256(secret, input);
    return input + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::optional<std::string> verify_device_token(std::string_view secret, std::string_view token,
                                               std::int64_t now_seconds) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // Exactly two dots are allowed. For "aa.bb.cc" first is 2 and second is 5, so the signed text
    // below is "aa.bb".
    if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto header_part = token.substr(0, first);
    auto claims_part = token.substr(first + 1, second - first - 1);
    auto signature_part = token.substr(second + 1);

    auto header_bytes = base64url_decode(header_part);
    if (!header_bytes) return std::nullopt;
    auto header = json::read<JwtHeader>(*header_bytes);
    if (!header || header->alg != "HS256") return std::nullopt;

    auto expected = hmac_sha256(secret, token.substr(0, second));
    auto signature = base64url_decode(signature_part);
    // The length must match first, since the comparison reads 32 bytes from both buffers.
    if (!signature || signature->size() != expected.size()) return std::nullopt;
    // every byte is compared, whatever the first difference
    if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) return std::nullopt;

    auto claims_bytes = base64url_decode(claims_part);
    if (!claims_bytes) return std::nullopt;
    auto claims = json::parse(*claims_bytes);
    if (!claims) return std::nullopt;
    // With exp at 1000 a token passes at 999 and fails at 1000; with nbf at 1000 it passes from
    // 1000 on.
    if (const auto* exp = claims->find("exp"); exp && exp->is_number() && exp->as_number().is_integer()) {
        if (auto v = exp->as_i64(); v && now_seconds >= *v) return std::nullopt;
    }
    if (const auto* nbf = claims->find("nbf"); nbf && nbf->is_number() && nbf->as_number().is_integer()) {
        if (auto v = nbf->as_i64(); v && now_seconds < *v) return std::nullopt;
    }
    const auto* id = claims->find("deviceId");
    if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
    return id->as_string();
}

}  // namespace tessaline::pairing
