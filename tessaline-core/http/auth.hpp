#pragma once
// Device tokens: compact JWS (HS256) under the pairing secret, where they are
// found in a request, and the request guard of protected handlers.

#include "http/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {
struct AppState;
}
namespace tessaline::pairing {
struct PairedDevice;
}

namespace tessaline::http {

// The token of a paired device: {"alg":"HS256","typ":"JWT"} and the claims
// {"deviceId","deviceName","iat"}, signed with the secret's bytes.
std::string issue_device_token(std::string_view secret, std::string_view device_id, std::string_view device_name,
                               std::int64_t issued_at_seconds);

// The token's deviceId when its form, algorithm, signature and any exp/nbf
// pass; nothing otherwise, never why.
std::optional<std::string> verify_device_token(std::string_view secret, std::string_view token,
                                               std::int64_t now_seconds);

// The bearer token of the Authorization header, else the "auth_token" cookie.
std::optional<std::string> token_from_request(const Headers& headers);

// The "token" query parameter of a socket request, else the cookie.
std::optional<std::string> token_from_socket_request(std::string_view target, const Headers& headers);

// The value of a cookie, percent-decoded; the first Cookie header that has it
// wins.
std::optional<std::string> cookie_value(const Headers& headers, std::string_view name);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_address(const boost::asio::ip::address& address);

// The plain-text 401 answer of every failed authentication.
Response unauthorized();

// The request guard of every protected handler: the caller's paired device,
// or the 401 answer to send instead.
//   auto caller = authenticate_request(request, state);
//   if (!caller) return std::move(caller.error());
std::expected<pairing::PairedDevice, Response> authenticate_request(const Request& request, const AppState& state);

// base64url without padding; decoding refuses padding and stray low bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessaline::http
