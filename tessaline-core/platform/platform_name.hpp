#pragma once
// The texts that name the system this build runs on.

#include <string_view>

namespace tessaline::platform {

// "linux"
std::string_view platform_name();

// The system and processor: "linux-x64" or "linux-arm64".
std::string_view platform_target();

}  // namespace tessaline::platform
