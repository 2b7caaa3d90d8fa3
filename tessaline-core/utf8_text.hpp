#pragma once
// Text from outside (names, paths, query values) made safe to show and store
// as UTF-8.

#include <string>
#include <string_view>

namespace tessaline {

// Replaces invalid UTF-8 sequences with U+FFFD: each maximal prefix of a valid
// sequence, or a lone byte, becomes one mark.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tessaline
