/*
 * Formats 16 random bytes as a UUID.
 */
#include "uuid.hpp"

#include "byte_text.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace tessaline {

std::string new_uuid_v4() {
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) {
        std::fprintf(stderr, "the system's random source gave no bytes for an identifier\n");
        std::abort();
    }
    // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xff turns into
    // 0x4f and 0xbf.
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
    std::string hex = lower_hex(id, sizeof id);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tessaline
