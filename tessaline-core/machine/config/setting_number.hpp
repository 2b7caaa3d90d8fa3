#pragma once
// The spindle's "min" and "max" of an app's "settings:write" body. Unlike the
// stored settings, which are read leniently with json_number, these must be
// JSON numbers: a numeric text is refused, so the app learns of its mistake.

#include <tessaline/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::machine {

// None when the member is absent or null; the number as given when it is a
// finite JSON number of 0 or more (-0 included); otherwise the refusal
// "spindle.{name} must be a number of 0 or more.".
std::expected<std::optional<double>, std::string> setting_number(const json::Object& spindle, std::string_view name);

}  // namespace tessaline::machine
