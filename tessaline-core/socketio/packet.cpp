/*
 * Reads and writes the text form of socket.io packets. decode_packet moves one cursor from left to
 * right over type, attachment count, namespace, ack id and JSON, telling each optional part by its
 * first character, so the order of the steps is part of the grammar. The finished packet must then
 * pass data_fits, which ties the kind of data to the packet type. encode_packet writes the parts
 * in the same order but checks nothing, so its caller answers for a packet that makes sense.
 */
#include "socketio/packet.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <array>
#include <charconv>

namespace tessaline::socketio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names the socket.io client keeps for its own use: an app cannot send them.
bool is_reserved_event(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kReserved = {
        "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
    for (auto reserved : kReserved)
        if (name == reserved) return true;
    return false;
}

// Absent data and a JSON null differ: `1` is a valid disconnect, while `1null` carries a value and
// is refused.
bool data_fits(PacketType type, const std::optional<json::Value>& data) {
    switch (type) {
    case PacketType::Connect: return !data || data->is_object();
    case PacketType::Disconnect: return !data;
    case PacketType::ConnectError: return data && (data->is_string() || data->is_object());
    case PacketType::Event:
    case PacketType::BinaryEvent: {
        // The emptiness test has to come before front(), which needs an element.
        if (!data || !data->is_array() || data->as_array().empty()) return false;
        const auto& first = data->as_array().front();
        return first.is_number() || (first.is_string() && !is_reserved_event(first.as_string()));
    }
    case PacketType::Ack:
    case PacketType::BinaryAck: return data && data->is_array();
    }
    return false;
}

}  // namespace

std::expected<Packet, std::string> decode_packet(std::string_view text, std::size_t max_attachments) {
    if (text.empty()) return std::unexpected("empty packet");
    Packet packet;
    // This range matches the enumerators 0 to 6, which keeps the cast below within PacketType.
    if (text[0] < '0' || text[0] > '6') return std::unexpected("unknown packet type");
    packet.type = static_cast<PacketType>(text[0] - '0');
    std::size_t i = 1;

    if (packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // Binary types must have both a count and its dash, even for zero attachments: `50-["up"]`
        // passes here, `5["up"]` does not.
        if (i == start || i >= text.size() || text[i] != '-') return std::unexpected("illegal attachments");
        std::uint64_t count = 0;
        auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, count);
        // Only digits reach from_chars, so its error means overflow, which is reported like a
        // count above the limit.
        if (ec != std::errc() || count > max_attachments) return std::unexpected("too many attachments");
        packet.attachments = static_cast<std::size_t>(count);
        ++i;
    }

    // The namespace runs to the first comma, or to the end of the text without one: `1/admin`
    // gives "/admin" and no data.
    if (i < text.size() && text[i] == '/') {
        auto comma = text.find(',', i);
        if (comma == std::string_view::npos) {
            packet.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            packet.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }

    // Digits at this place are always taken as the id, never as JSON: `312[true]` is type 3, id 12
    // and data `[true]`.
    if (i < text.size() && is_digit(text[i])) {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, id);
        if (ec != std::errc()) return std::unexpected("ack id out of range");
        packet.id = id;
    }

    if (i < text.size()) {
        auto data = json::parse(text.substr(i));
        if (!data) return std::unexpected("invalid payload");
        packet.data = std::move(*data);
    }
    // Packets with no JSON at all are judged here too: a bare `2` parses up to this point and
    // fails for want of an array.
    if (!data_fits(packet.type, packet.data)) return std::unexpected("invalid payload");
    return packet;
}

std::string encode_packet(const Packet& packet) {
    std::string out;
    out += static_cast<char>('0' + static_cast<int>(packet.type));
    if (packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) {
        out += std::to_string(packet.attachments);
        out += '-';
    }
    // The comma is written even when nothing follows the namespace, so a connect to "/admin"
    // without data reads `0/admin,`.
    if (packet.nsp != "/") {
        out += packet.nsp;
        out += ',';
    }
    if (packet.id) out += std::to_string(*packet.id);
    if (packet.data) out += json::write_value(*packet.data);
    return out;
}

}  // namespace tessaline::socketio
