#pragma once
// Where device tokens are found in a request, and the authenticator of the
// routes that only paired devices reach (http/router.hpp runs it).

#include "http/message.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {
struct AppState;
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

// The authenticator of every paired-device route: the device whose token
// (`token_from_request`) the pairing state knows, or the `unauthorized`
// answer. It holds the state's pairing service.
//   Router router(paired_device_authenticator(state));
//   router.get("/x", Access::paired_device, [](Request&, const pairing::PairedDevice& caller) { ... });
Authenticator paired_device_authenticator(const AppState& state);

}  // namespace tessaline::http
