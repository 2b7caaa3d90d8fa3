#include "http/auth.hpp"

#include "pairing/service.hpp"
#include "server/app_state.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tessaline/json/json.hpp>

#include <array>

namespace tessaline::http {

namespace {

constexpr std::string_view kHeaderText = R"({"alg":"HS256","typ":"JWT"})";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = p[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;  // padding included
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // the leftover low bits of the last character must be zero
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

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
    if (!signature || signature->size() != expected.size()) return std::nullopt;
    // every byte is compared, whatever the first difference
    if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) return std::nullopt;

    auto claims_bytes = base64url_decode(claims_part);
    if (!claims_bytes) return std::nullopt;
    auto claims = json::parse(*claims_bytes);
    if (!claims) return std::nullopt;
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

std::optional<std::string> cookie_value(const Headers& headers, std::string_view name) {
    for (auto value : headers.all("cookie")) {
        if (!visible_ascii(value)) continue;
        while (true) {
            auto semi = value.find(';');
            auto piece = value.substr(0, semi);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name)
                return to_valid_utf8(percent_decode(trim(piece.substr(eq + 1))));
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> token_from_request(const Headers& headers) {
    if (auto auth = headers.find("authorization"); auth && visible_ascii(*auth)) {
        auto value = trim(*auth);
        auto split = std::find_if(value.begin(), value.end(), is_space);
        if (split != value.end()) {
            auto scheme = value.substr(0, static_cast<std::size_t>(split - value.begin()));
            auto rest = trim(value.substr(scheme.size()));
            if (iequals(scheme, "bearer") && !rest.empty()) return std::string(rest);
        }
    }
    return cookie_value(headers, "auth_token");
}

std::optional<std::string> token_from_socket_request(std::string_view target, const Headers& headers) {
    auto q = target.find('?');
    if (q != std::string_view::npos) {
        auto query = target.substr(q + 1);
        if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
        while (!query.empty()) {
            auto amp = query.find('&');
            auto pair = query.substr(0, amp);
            if (!pair.empty()) {
                auto eq = pair.find('=');
                auto key = to_valid_utf8(percent_decode(pair.substr(0, eq), true));
                if (key == "token") {
                    auto value = eq == std::string_view::npos
                                     ? std::string()
                                     : to_valid_utf8(percent_decode(pair.substr(eq + 1), true));
                    if (!value.empty()) return value;
                    break;
                }
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return cookie_value(headers, "auth_token");
}

bool is_loopback_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
    return false;
}

Response unauthorized() { return Response::text(401, "Unauthorized", "text/plain; charset=utf-8"); }

std::expected<pairing::PairedDevice, Response> authenticate_request(const Request& request, const AppState& state) {
    if (auto token = token_from_request(request.headers)) {
        if (auto device = pairing::authenticate_token(*state.pairing, *token)) return std::move(*device);
    }
    return std::unexpected(unauthorized());
}

}  // namespace tessaline::http
