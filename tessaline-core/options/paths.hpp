#pragma once
// Where the configuration file is, and the data folder beside it, in which
// the server keeps its own state files.

#include "error.hpp"
#include "options/run_args.hpp"

#include <filesystem>
#include <variant>
#include <vector>

namespace tessaline {

// ".cncrc" in the user's profile folder, else in the current folder.
std::filesystem::path default_config_path();

// --config when given, else default_config_path().
std::filesystem::path config_path(const RunArgs& args);

// The folder that holds the configuration file: "." for a path without a
// parent, the empty path for a bare file name (state files are then named
// relative to the current folder). An embedding program's override wins.
std::filesystem::path data_dir(const RunArgs& args);

// The outcome of taking over an earlier install's files: the paths taken
// over, in order, or the error that stopped it.
using TakeOverOutcome = std::variant<std::vector<std::filesystem::path>, Error>;

// One INFO record per path taken over, or one WARN record for the error
// (target "tessaline_core::paths").
void log_take_over(const TakeOverOutcome& outcome);

}  // namespace tessaline
