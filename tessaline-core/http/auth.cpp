/*
 * Finds a caller's token in the request and turns it into a paired device or a 401. A plain
 * request is searched in its Authorization header first, a socket request in its query, and both
 * fall back to the same cookie lookup. The parsing walks views into the request and returns the
 * token as a string of its own.
 */
#include "http/auth.hpp"

#include "byte_text.hpp"
#include "pairing/service.hpp"
#include "state/app_state.hpp"

namespace tessaline::http {

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> cookie_value(const Headers& headers, std::string_view name) {
    for (auto value : headers.all("cookie")) {
        if (!visible_ascii(value)) continue;
        // One header can carry several cookies: "a=1; auth_token=xyz" is cut at ";" into "a=1" and
        // " auth_token=xyz", and trimming makes the second name match. Names compare by case,
        // before any decoding.
        while (true) {
            auto semi = value.find(';');
            auto piece = value.substr(0, semi);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && trim_white_space(piece.substr(0, eq)) == name)
                return to_valid_utf8(percent_decode(trim_white_space(piece.substr(eq + 1))));
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> token_from_request(const Headers& headers) {
    if (auto auth = headers.find("authorization"); auth && visible_ascii(*auth)) {
        auto value = trim_white_space(*auth);
        auto split = std::find_if(value.begin(), value.end(), is_space);
        // "Bearer  abc" splits into "Bearer" and "abc". A value with no white space, or with
        // another scheme, falls through to the cookie.
        if (split != value.end()) {
            auto scheme = value.substr(0, static_cast<std::size_t>(split - value.begin()));
            auto rest = trim_white_space(value.substr(scheme.size()));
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
                    // The first "token" parameter decides: "?token=&token=a" goes on to the
                    // cookie, not to "a".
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

Authenticator paired_device_authenticator(const AppState& state) {
    // The lambda copies the service pointer and does not keep the reference to the state. A
    // missing token and an unknown one get the same answer.
    return [service = state.pairing](const Request& request) -> std::expected<pairing::PairedDevice, Response> {
        if (auto token = token_from_request(request.headers)) {
            if (auto device = pairing::authenticate_token(*service, *token)) return std::move(*device);
        }
        return std::unexpected(unauthorized());
    };
}

}  // namespace tessaline::http
