// Stand-in for the server run until it is built: it logs its start and waits
// for Ctrl-C or SIGTERM.
#include "run.hpp"

#include "logging.hpp"

#include <csignal>
#include <pthread.h>

namespace tessaline {

Result<> run_until_ctrl_c(const RunArgs& args, DriverCommand driver) {
    static const auto log = log_target("tessaline_core::run");
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    log->info("tessaline-core {} starting on {}:{} ({} mode{})", TESSALINE_VERSION, args.host, args.port,
              machine_mode_name(args.machine), args.simulated_machine ? ", simulated machine" : "");
    if (!driver.empty()) log->debug("machine driver: {}", driver.program.string());
    log->info("the server itself is not built yet; press Ctrl-C to stop");

    int received = 0;
    sigwait(&signals, &received);
    log->info("shutting down");
    return {};
}

}  // namespace tessaline
