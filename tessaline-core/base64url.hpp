#pragma once
// The URL-safe base64 of tokens and identifiers.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// base64url without padding; decoding refuses padding and stray low bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessaline
