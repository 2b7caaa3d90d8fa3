#include "uuid.hpp"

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
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kDigits[id[i] >> 4]);
        text.push_back(kDigits[id[i] & 0x0f]);
    }
    return text;
}

}  // namespace tessaline
