#pragma once
// Where device tokens are found in a request, and the request guard of
// protected handlers.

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

// The bearer token of the Authorization header, else the "auth_token" cookie.
std::optional<std::string> token_from_request(const Headers& headers);

// The "token" query parameter of a socket request, else the cookie.
std::optional<std::string> token_from_socket_request(std::string_view target, const Headers& headers);

// The value of a cookie, percent-decoded; the first Cookie header that has it
// wins.
std::optional<std::string> cookie_value(const Headers& headers, std::string_view name);

// Header values that are tab or bytes 0x20 to 0x7E throughout.
bool visible_ascii(std::string_view value);
// Without the ASCII white space at either end.
std::string_view trim_white_space(std::string_view text);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_address(const boost::asio::ip::address& address);

// The plain-text 401 answer of every failed authentication.
Response unauthorized();

// The request guard of every protected handler: the caller's paired device,
// or the 401 answer to send instead.
//   auto caller = authenticate_request(request, state);
//   if (!caller) return std::move(caller.error());
std::expected<pairing::PairedDevice, Response> authenticate_request(const Request& request, const AppState& state);

}  // namespace tessaline::http
