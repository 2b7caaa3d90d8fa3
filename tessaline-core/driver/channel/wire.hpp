#pragma once
// The driver line protocol's framing: a protocol line is 0x1E, one compact
// JSON object and LF; every other line on the driver's standard output is one
// of its log lines.

#include "driver/channel/records.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessaline {

// The protocol version the core speaks; a driver must announce exactly this.
inline constexpr std::uint32_t kDriverProtocol = 1;
inline constexpr char kRecordSeparator = '\x1e';

namespace outbound {
struct Welcome {};  // protocol 1, core "0.6.0"
struct Refused {
    std::string reason;
};
struct Request {
    std::uint64_t id = 0;
    std::string command;
    json::Value args;
};
}  // namespace outbound

// One message the core writes to the driver.
using Outbound = std::variant<outbound::Welcome, outbound::Refused, outbound::Request>;

// The whole protocol line, 0x1E through LF. Objects inside "args" list their
// members sorted by name.
std::string encode_driver_message(const Outbound& message);

// What one line of the driver's standard output is.
namespace driver_line {
struct Message {
    Inbound message;
};
struct Unreadable {
    std::string fault;
};
struct Log {
    std::string text;
};
}  // namespace driver_line
using DriverLine = std::variant<driver_line::Message, driver_line::Unreadable, driver_line::Log>;

// Drops one trailing LF, then one trailing CR; a line that is empty or does
// not start with 0x1E is a log line (its text, or "<log line that is not
// UTF-8>"); otherwise the rest is decoded as one message.
DriverLine split_driver_line(std::string_view line);

}  // namespace tessaline
