/*
 * Goes through the bytes once, copying ASCII and complete valid sequences unchanged and writing
 * one mark for each broken piece.
 */
#include "utf8_text.hpp"

namespace tessaline {

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // The narrowed second byte keeps out overlong forms (after E0, F0), surrogates (after ED)
        // and values above U+10FFFF (after F4). Other bytes leave len at 0 and count as broken
        // alone.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        // the longest prefix of a valid sequence, at least the lead byte
        std::size_t good = 1;
        if (len > 0) {
            for (std::size_t k = 1; k < len && i + k < n; ++k) {
                unsigned char b = byte(i + k);
                bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!in_range) break;
                good = k + 1;
            }
        }
        if (len > 0 && good == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // The byte that broke a sequence is not skipped but read again: E2 82 41 gives one mark,
        // then A.
        i += good;
    }
    return out;
}

}  // namespace tessaline
