/*
 * Converts between engine.io text and packets, keeping no state between calls. A polling body
 * enters decode_payload, which cuts it at the separators and passes each piece to
 * decode_engine_packet; that one reads a type digit, or sends what follows a 'b' through
 * base64_decode. Failure climbs the same path as an empty optional, so one bad piece discards the
 * whole body. The encoders do not mirror this fully: encode_engine_packet writes text packets
 * only, and base64_encode adds no 'b', which its caller has to supply.
 */
#include "socketio/engine_packet.hpp"

#include <array>

namespace tessaline::socketio {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Bytes outside it, '=' included, stay -1, because 0 is
// already the value of 'A'.
constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
        // neighbours. Bytes 01 02 03 make 0x010203, whose six-bit groups 0, 16, 8, 3 give "AQID".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One left byte gives two characters and "==", two give three and "=": a lone 01 becomes
    // "AQ==".
    if (rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded text is refused here; empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::int8_t d = kDecode[static_cast<unsigned char>(c)];
            if (d < 0) {
                // Padding counts as zero bits, and only at the tail of the last group. In "AB=C"
                // padding is 1, so '=' at j = 2 is refused.
                if (c == '=' && last && j >= 4 - padding) {
                    d = 0;
                } else {
                    return std::nullopt;
                }
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out += static_cast<char>(v >> 16 & 0xFF);
        // Bytes that stand only for padding are left out: "AQ==" has padding 2 and yields the
        // single byte 01.
        if (!last || padding < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (!last || padding < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::optional<EnginePacket> decode_engine_packet(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // A binary piece has no type digit, so it becomes a Message; "b" alone is a valid, empty one.
    if (text.front() == 'b') {
        auto bytes = base64_decode(text.substr(1));
        if (!bytes) return std::nullopt;
        return EnginePacket{EngineType::Message, std::move(*bytes), true};
    }
    char digit = text.front();
    if (digit < '0' || digit > '6') return std::nullopt;
    return EnginePacket{static_cast<EngineType>(digit - '0'), std::string(text.substr(1)), false};
}

std::string encode_engine_packet(EngineType type, std::string_view data) {
    std::string out;
    out.reserve(1 + data.size());
    out += static_cast<char>('0' + static_cast<int>(type));
    out += data;
    return out;
}

std::optional<std::vector<EnginePacket>> decode_payload(std::string_view body) {
    std::vector<EnginePacket> packets;
    for (;;) {
        // An empty body, or a separator at the very end, leaves an empty piece, which fails to
        // decode and so refuses the payload.
        auto end = body.find(kRecordSeparator);
        auto packet = decode_engine_packet(body.substr(0, end));
        if (!packet) return std::nullopt;
        packets.push_back(std::move(*packet));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return packets;
}

}  // namespace tessaline::socketio
