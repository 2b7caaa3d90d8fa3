#pragma once
// The CNCjs configuration file (.cncrc), read once at start and never
// written: only "tls"."enabled" and "controller" are read here.

#include <tessaline/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tessaline {

// The parsed file when it is a JSON object; none when it is missing,
// unreadable, not JSON or not an object.
std::optional<json::Value> read_config_file(const std::filesystem::path& path);

// "tls"."enabled" when both exist with those types.
std::optional<bool> config_tls_enabled(const std::optional<json::Value>& config);

// "controller" when it is a string of at least one character.
std::optional<std::string> config_controller(const std::optional<json::Value>& config);

}  // namespace tessaline
