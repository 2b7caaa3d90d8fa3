#pragma once
// Bytes as text: the URL-safe base64 of tokens and identifiers, and lower-case
// hex of digests and keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// base64url without padding; decoding refuses padding and stray low bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Two lower-case hex digits a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t n);

}  // namespace tessaline
