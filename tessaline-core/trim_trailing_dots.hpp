#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The bare host name the server announces: the name without its trailing
// dots, then without its trailing ".local" suffixes ("desk.local." -> "desk").
// A dot exposed by removing ".local" stays ("desk..local" -> "desk.").
std::string trim_trailing_dots(std::string_view name);

}  // namespace tessaline
