#pragma once
// What many of the hub's tests share: the port they open and a reader for
// the JSON texts they write their expectations in.

#include <tessaline/json/reader.hpp>
#include <tessaline/json/value.hpp>

#include <string_view>

namespace tessaline::hub {

inline constexpr std::string_view kPort = "/dev/ttyACM0";

inline json::Value parsed(std::string_view text) { return json::parse(text).value(); }

}  // namespace tessaline::hub
