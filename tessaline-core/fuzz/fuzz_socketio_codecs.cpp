// Arbitrary bytes as a polling body, a WebSocket text message and a socket.io
// packet: never a crash, and whatever decodes encodes and decodes back to the
// same value.

#include "socketio/engine_packet.hpp"
#include "socketio/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tessaline::socketio;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto packets = decode_payload(input)) {
        for (const auto& packet : *packets) {
            if (packet.binary) {
                check(base64_decode(base64_encode(packet.data)) == packet.data);
            } else {
                check(decode_engine_packet(encode_engine_packet(packet.type, packet.data)) == packet);
            }
        }
    }

    if (auto packet = decode_packet(input, 10)) {
        check(packet->attachments <= 10);
        if (packet->attachments == 0) check(decode_packet(encode_packet(*packet), 10) == *packet);
    }
    return 0;
}
