#pragma once
// Asking the connected driver to do something and waiting for its answer:
// a "request" line with a fresh id on the session's outbound queue, answered
// by a "response" with the same id.

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tessaline {

// Room in the queue and the answer together, for a broadcast.
inline constexpr std::chrono::seconds kRequestDeadline{5};

namespace driver_request_error {
struct NotConnected {};
struct TimedOut {};
struct Gone {};
struct Refused {
    RemoteError error;  // the driver's code kept as it came
};
struct Unexpected {
    std::string fault;
};
}  // namespace driver_request_error

struct DriverRequestError {
    std::variant<driver_request_error::NotConnected, driver_request_error::TimedOut, driver_request_error::Gone,
                 driver_request_error::Refused, driver_request_error::Unexpected>
        kind;
    std::string text() const;
};

// Any task, any number at a time. Bound to the session current when called.
asio::awaitable<std::expected<json::Value, DriverRequestError>> driver_request(
    std::shared_ptr<DriverChannel> channel, std::string command, json::Value args,
    std::chrono::steady_clock::duration deadline);

// "broadcast" with {"event": name, "data": data} and the 5-second deadline.
asio::awaitable<std::expected<json::Value, DriverRequestError>> driver_broadcast(std::shared_ptr<DriverChannel> channel,
                                                                                 std::string event, json::Value data);

}  // namespace tessaline
