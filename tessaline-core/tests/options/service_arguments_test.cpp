/*
 * Checks which run options are written into the command line of the installed service, and in what
 * order.
 */
#include "options/service_arguments.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using Args = std::vector<std::string>;

TEST(ServiceArguments, OnlyWhatTheServiceKeeps) {
    RunArgs args;
    args.config = "/ignored/.cncrc";
    args.machine = MachineMode::Driver;
    args.verbose = 2;
    args.update_url = "http://127.0.0.1:1/";
    args.simulated_machine = args.regenerate_tls_cert = args.reset_pairing = args.tls = true;
    // The configuration path passed separately takes the place of the one in args. Options for a
    // single run, such as resetting the pairing, are dropped, as repeating them at each start of
    // the service would be wrong.
    auto line = service_arguments("/opt/tessaline/tessaline-core", args, "/var/lib/tessaline/.cncrc", std::nullopt);
    EXPECT_EQ(line.program, "/opt/tessaline/tessaline-core");
    EXPECT_EQ(line.args, (Args{"run", "--config", "/var/lib/tessaline/.cncrc"}));
}

TEST(ServiceArguments, EverySetOptionInOrder) {
    RunArgs args;
    args.port = 8443;
    // The trailing space makes this differ from the default host, so the option is written, and it
    // has to survive unchanged.
    args.host = "0.0.0.0 ";
    args.controller = "Grbl";
    args.watch_directory = "/srv/gcode";
    args.driver = "node d.js";
    args.no_discovery = args.no_tls = args.pairing_at_boot = true;
    // A log file, when given, comes last.
    auto line = service_arguments("p", args, "c", std::filesystem::path("/var/log/server.log"));
    EXPECT_EQ(line.args, (Args{"run", "--config", "c", "--port", "8443", "--host", "0.0.0.0 ", "--controller", "Grbl",
                               "--watch-directory", "/srv/gcode", "--driver", "node d.js", "--no-discovery", "--no-tls",
                               "--pairing-at-boot", "--log-file", "/var/log/server.log"}));
}

}  // namespace
}  // namespace tessaline
