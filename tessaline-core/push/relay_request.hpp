#pragma once
// The two requests to a push relay: an encrypted notification to "/v1/push"
// and a Live Activity message to "/v1/activity", and the relay's answer as a
// status and a reason. The exchange itself (TLS, the 10 s deadline, the
// answer's size limit) is the transport's, made over the outgoing HTTPS
// client where the server is wired together.

#include "push/live_activity.hpp"
#include "pairing/push_registration.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::push {

struct RelayReply {
    std::uint16_t status = 0;  // 0: no answer came
    std::string reason;        // the relay's explanation, or why no answer came
    friend bool operator==(const RelayReply&, const RelayReply&) = default;
};

// One POST of a JSON body to a relay.
struct RelayPost {
    std::string url;
    std::string body;
};
// Never fails: every failure is a reply with status 0.
using RelayTransport = std::function<boost::asio::awaitable<RelayReply>(RelayPost)>;

inline constexpr std::string_view kRelayTimeout = "the relay did not answer in time";

// The relay URL without its trailing "/", then the path.
std::string relay_request_url(std::string_view relay_url, std::string_view path);
std::string push_request_body(std::string_view ticket, std::string_view ciphertext,
                              const std::optional<std::string>& collapse_id);
std::string activity_request_body(const LiveActivityMessage& message);
// The answer body's "reason", else its "error", when a string; else empty.
std::string relay_reason(std::string_view body);
// A relay's reason as the log shows it: at most 256 characters of it.
std::string_view reason_for_log(std::string_view reason);

boost::asio::awaitable<RelayReply> relay_post(const RelayTransport& transport, std::string_view relay_url,
                                              std::string_view path, std::string body);
boost::asio::awaitable<std::pair<PushTarget, RelayReply>> relay_send_push(RelayTransport transport, PushTarget target,
                                                                          std::string ciphertext,
                                                                          std::optional<std::string> collapse_id);
boost::asio::awaitable<std::pair<LiveActivityMessage, RelayReply>> relay_send_activity(RelayTransport transport,
                                                                                       LiveActivityMessage message);

}  // namespace tessaline::push
