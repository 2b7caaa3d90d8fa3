#pragma once
// The run options: everything one run of the server is told on the command
// line and in the environment. Parsed once, read by everyone, never changed.

#include "options/command_line.hpp"
#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

enum class MachineMode {
    Native,  // the core drives the controller itself
    Driver,  // the Node driver, started and supervised by the core
};

// "native" / "driver"; the parse is exact and case-sensitive.
std::string_view machine_mode_name(MachineMode mode);
std::optional<MachineMode> parse_machine_mode(std::string_view name);

struct RunArgs {
    std::uint16_t port = 8000;
    std::string host = "0.0.0.0";
    std::optional<std::filesystem::path> config;
    std::optional<std::string> controller;
    std::optional<std::filesystem::path> watch_directory;
    bool no_discovery = false;
    bool tls = false;
    bool no_tls = false;
    bool regenerate_tls_cert = false;
    bool reset_pairing = false;
    bool pairing_at_boot = false;
    std::optional<std::string> driver;
    MachineMode machine = MachineMode::Native;
    std::optional<std::string> update_url;
    std::optional<std::filesystem::path> log_file;
    std::uint8_t verbose = 0;
    bool simulated_machine = false;
    // Set only by a program that embeds the server (never from the command
    // line): an app that updates the core itself, and its own data folder.
    bool app_marker = false;
    std::optional<std::filesystem::path> data_dir_override;

    friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// Adds the seventeen run options to a command, each global, so that they may
// stand before or after a subcommand name.
cli::CommandDef define_run_args(cli::CommandDef command);

// Reads the run options from the matches of the command they were defined on.
[[nodiscard]] Result<RunArgs> run_args_from_matches(const cli::Matches& matches);

// A deep copy (RunArgs owns all its texts, so a copy is one).
inline RunArgs clone_run_args(const RunArgs& args) { return args; }

// The check of a 16-bit port value, shared with the pair command's --port.
std::optional<std::string> check_port(std::string_view text);

// Whether text is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tessaline
