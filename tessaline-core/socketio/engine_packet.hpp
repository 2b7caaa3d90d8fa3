#pragma once
// engine.io 4 packets: the transport layer under socket.io. A packet is one
// type digit and its data; on the long-poll transport several travel in one
// body, separated by the record separator 0x1E, binary ones as "b" and base64.
// Pure functions, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::socketio {

enum class EngineType : std::uint8_t { Open = 0, Close = 1, Ping = 2, Pong = 3, Message = 4, Upgrade = 5, Noop = 6 };

struct EnginePacket {
    EngineType type = EngineType::Message;
    std::string data;
    bool binary = false;  // a binary message: data holds raw bytes

    friend bool operator==(const EnginePacket&, const EnginePacket&) = default;
};

inline constexpr char kRecordSeparator = '\x1e';

// One text packet (a WebSocket text message or one piece of a polling body):
// "4hello", "2probe", or "bAQID" for the binary bytes 01 02 03. None for an
// empty text, an unknown type, or "b" with bad base64.
std::optional<EnginePacket> decode_engine_packet(std::string_view text);

// A WebSocket text message: the type and its data (binary packets go as
// binary WebSocket messages and need no encoding).
std::string encode_engine_packet(EngineType type, std::string_view data = {});

// A polling body: its packets in order. None when any piece fails to decode.
std::optional<std::vector<EnginePacket>> decode_payload(std::string_view body);

// Standard base64 with padding (the "b" packets of the long-poll transport).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tessaline::socketio
