/*
 * Builds the program path and argument list that repeat a console run's lasting choices for the
 * system service, adding an option only when it is set or differs from its default.
 */
#include "options/service_arguments.hpp"

namespace tessaline {

ServiceCommandLine service_arguments(const std::filesystem::path& program, const RunArgs& args,
                                     const std::filesystem::path& config_path,
                                     const std::optional<std::filesystem::path>& log_file) {
    ServiceCommandLine line{program, {"run", "--config", config_path.string()}};
    auto& out = line.args;
    // Must match the default in define_run_args: were that 9000 and this still 8000, a chosen 8000
    // would be left out and the service would listen on 9000.
    if (args.port != 8000) {
        out.push_back("--port");
        out.push_back(std::to_string(args.port));
    }
    if (args.host != "0.0.0.0") {
        out.push_back("--host");
        out.push_back(args.host);
    }
    if (args.controller) {
        out.push_back("--controller");
        out.push_back(*args.controller);
    }
    if (args.watch_directory) {
        out.push_back("--watch-directory");
        out.push_back(args.watch_directory->string());
    }
    if (args.driver) {
        out.push_back("--driver");
        out.push_back(*args.driver);
    }
    if (args.no_discovery) out.push_back("--no-discovery");
    if (args.no_tls) out.push_back("--no-tls");
    if (args.pairing_at_boot) out.push_back("--pairing-at-boot");
    // The parameter decides here; args.log_file is not read.
    if (log_file) {
        out.push_back("--log-file");
        out.push_back(log_file->string());
    }
    return line;
}

}  // namespace tessaline
