#pragma once
// The CNCjs configuration file (.cncrc), read once at start and never
// written: only "tls"."enabled" and "controller" are read here.

#include <tessaline/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

// What reading the configuration file found. A file that is there but gives
// no configuration says why, so that the run can tell the user that their
// settings were not read rather than apply the defaults without a word.
struct ConfigFileRead {
    std::optional<json::Value> config;  // the file's JSON object
    bool found = false;                 // something is at the path
    std::optional<std::string> unusable;  // why what is there gives no configuration
    // The members the server reads that are there with a type it cannot take
    // ("\"tls\".\"enabled\" is a string, not a boolean"), each read as absent.
    std::vector<std::string> ignored;
};

ConfigFileRead inspect_config_file(const std::filesystem::path& path);

// The parsed file when it is a JSON object; none when it is missing,
// unreadable, not JSON or not an object.
std::optional<json::Value> read_config_file(const std::filesystem::path& path);

// "tls"."enabled" when both exist with those types.
std::optional<bool> config_tls_enabled(const std::optional<json::Value>& config);

// "controller" when it is a string of at least one character.
std::optional<std::string> config_controller(const std::optional<json::Value>& config);

// Whether the core's own machine side drives a controller of this name: the
// Grbl family (Grbl, grblHAL, FluidNC), in any letter case.
bool is_grbl_family_controller(std::string_view name);

}  // namespace tessaline
