#pragma once
// The command line with which the installed system service starts the
// console program.

#include "options/run_args.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct ServiceCommandLine {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// "run", "--config" and config_path, then only the run options that the
// service keeps (port, host, controller, watch folder, driver, no discovery,
// no TLS, pairing at boot) and the log file. The machine mode, update
// address, verbosity, simulator, certificate renewal and pairing reset are
// one-off choices of a console run and are left out.
ServiceCommandLine service_arguments(const std::filesystem::path& program, const RunArgs& args,
                                     const std::filesystem::path& config_path,
                                     const std::optional<std::filesystem::path>& log_file);

}  // namespace tessaline
