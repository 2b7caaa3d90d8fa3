#pragma once
// Requests to the server running on this computer, over the loopback address:
// one request to 127.0.0.1, over TLS when the server serves HTTPS and plain
// HTTP otherwise, with a 3-second limit. No credentials are sent.

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaline {

struct LocalAnswer {
    int status = 0;
    std::string body;
};

struct LocalJsonAnswer {
    int status = 0;
    json::Value body;  // null when the body is not JSON
};

// Whatever certificate the server presents is accepted: the request goes to
// this computer's own loopback, and the server there may be the system
// service or a console run whose certificate lives in another data folder
// than the caller's. The handshake's signatures are still checked.
boost::asio::awaitable<Result<LocalAnswer>> local_request(std::uint16_t port, std::string method, std::string path);
// Nothing listens on the port: "no server answers on 127.0.0.1:{port}" over
// the system's error.
std::string no_server_message(std::uint16_t port);

// local_request under a 3-second deadline: "the server did not answer".
boost::asio::awaitable<Result<LocalJsonAnswer>> local_request_with_timeout(std::uint16_t port, std::string method,
                                                                           std::string path);

// The pair subcommand: opens a pairing window on the server listening on
// 127.0.0.1 at port.
[[nodiscard]] Result<> pair_command(std::uint16_t port);

// The request of the pair subcommand as one step: POST
// "/api/pair/window/open" under the 3-second limit, its confirmation line on
// standard output for a 2xx answer, "the server refused: ..." otherwise. It
// gives the window's seconds (pair_window_seconds).
boost::asio::awaitable<Result<std::optional<std::int64_t>>> pair_window_request(std::uint16_t port);

// The seconds the opened window has left, from a 2xx answer body: its
// "window"."remainingSeconds" when that is an integer that fits; none for a
// window open until a device pairs (or a body that does not say).
std::optional<std::int64_t> pair_window_seconds(const json::Value& body);

// What the pair subcommand prints for a 2xx answer body.
std::string pair_window_text(const json::Value& body);

}  // namespace tessaline
