#pragma once
// The "content-length" of a head, when it has one that reads as a number.

#include "http/message.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace tessaline::http {

inline std::optional<std::uint64_t> content_length(const Headers& headers) {
    auto given = headers.find("content-length");
    if (!given) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), n);
    if (ec != std::errc() || end != given->data() + given->size()) return std::nullopt;
    return n;
}

}  // namespace tessaline::http
