/*
 * Reads one optional number from the spindle object, with an absent value, a usable number and a
 * refusal kept apart in the return type.
 */
#include "machine/config/setting_number.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tessaline::machine {

std::expected<std::optional<double>, std::string> setting_number(const json::Object& spindle, std::string_view name) {
    const auto found = spindle.find(name);
    if (found == spindle.end() || found->second.is_null()) return std::optional<double>();
    if (found->second.is_number()) {
        const double n = found->second.as_number().as_double();
        // -1 or an infinity falls through to the refusal below.
        if (std::isfinite(n) && n >= 0) return std::optional<double>(n);
    }
    return std::unexpected(fmt::format("{} must be a number of 0 or more.", fmt::format("spindle.{}", name)));
}

}  // namespace tessaline::machine
