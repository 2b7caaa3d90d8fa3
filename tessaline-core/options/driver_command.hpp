#pragma once
// Which machine-driver program driver mode starts, and with which arguments.

#include "error.hpp"
#include "options/run_args.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct DriverCommand {
    std::filesystem::path program;  // empty: no driver (native mode)
    std::vector<std::string> args;

    bool empty() const { return program.empty() && args.empty(); }
    friend bool operator==(const DriverCommand&, const DriverCommand&) = default;
};

// Native mode: the empty command. Driver mode: --driver (or TESSALINE_DRIVER)
// split into words; else, in a managed install, the current version's
// "tessaline-driver"; else "tessaline-driver" next to this program.
[[nodiscard]] Result<DriverCommand> resolve_driver_command(const RunArgs& args);

// Splits a command line into words by shell rules (quotes, backslashes,
// comments; no expansions): the first word is the program.
[[nodiscard]] Result<DriverCommand> split_driver_command(std::string_view text);

// "tessaline-driver" in the folder of the running program, when something of
// that name exists there.
std::optional<std::filesystem::path> driver_next_to_program();

// The arguments the server gives the driver: --config, --controller and
// --watch-directory when given, and -v, -vv or -vvv from the verbosity.
std::vector<std::string> driver_arguments(const RunArgs& args, const std::filesystem::path& config_path);

}  // namespace tessaline
