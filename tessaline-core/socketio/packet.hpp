#pragma once
// socket.io 5 packets, carried in engine.io messages:
//
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
//
// e.g. `0`, `0/admin,{"token":"t"}`, `2["hello",1]`, `312[true]`,
// `51-["up",{"_placeholder":true,"num":0}]`. The namespace "/" is left out.
// Pure functions, no I/O.

#include <tessaline/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::socketio {

enum class PacketType : std::uint8_t {
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    ConnectError = 4,
    BinaryEvent = 5,
    BinaryAck = 6,
};

struct Packet {
    PacketType type = PacketType::Event;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;  // the acknowledgement id
    std::size_t attachments = 0;      // binary packets: messages that follow
    std::optional<json::Value> data;

    friend bool operator==(const Packet&, const Packet&) = default;
};

// Decodes one packet and checks its data as the protocol does (CONNECT: an
// object or nothing; DISCONNECT: nothing; EVENT: an array whose first element
// is a number or a name that is not reserved; ACK: an array; CONNECT_ERROR: a
// text or an object). More than `max_attachments` attachments is refused.
// The error tells why, for a debug line.
std::expected<Packet, std::string> decode_packet(std::string_view text, std::size_t max_attachments);

// The text of a packet without attachments.
std::string encode_packet(const Packet& packet);

}  // namespace tessaline::socketio
