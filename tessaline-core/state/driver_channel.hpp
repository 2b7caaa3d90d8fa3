#pragma once
// The driver channel's shared records: what the driver session publishes
// about its handshake, and what requesters need of the connected session (its
// outbound queue and its table of waiting requests). The session's tasks and
// the requests live in driver/channel/; this floor only holds the handles.

#include "runtime/channel.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace tessaline {

// The failure of a request as the driver reports it.
struct RemoteError {
    std::string code;  // machine-readable, such as "unknown_command"
    std::string message;
    friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

// The last handshake outcome: none, connected or refused, with its session.
struct DriverLinkConnected {
    std::uint64_t session = 0;
    std::string driver;
    friend bool operator==(const DriverLinkConnected&, const DriverLinkConnected&) = default;
};
struct DriverLinkRefused {
    std::uint64_t session = 0;
    std::string reason;
    friend bool operator==(const DriverLinkRefused&, const DriverLinkRefused&) = default;
};
using DriverLinkState = std::variant<std::monostate, DriverLinkConnected, DriverLinkRefused>;

// The driver's answer to one request: its "result", or its error.
using DriverAnswer = std::variant<json::Value, RemoteError>;

// The requests of one session that wait for their answers, by id. The lock is
// held only for one insert, removal or emptying.
struct PendingRequests {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, OneshotSender<DriverAnswer>> waiting;
};

// What requesters need of the connected session.
struct CurrentSession {
    QueueSender<std::string> outbound;  // encoded protocol lines
    std::shared_ptr<PendingRequests> pending;
    std::uint64_t number = 0;
};

}  // namespace tessaline
