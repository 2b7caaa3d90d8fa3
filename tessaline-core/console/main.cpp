// The console program tessaline-core: parse the command line, set up logging
// where the command logs, run the command, turn its outcome into the exit
// code (0 success, 1 the command's error, 2 a command-line error, 3 a busy
// machine for setup --busy, 101 a crash).

#include "options/cli.hpp"
#include "logging/crash.hpp"
#include "options/driver_command.hpp"
#include "error_report.hpp"
#include "http/local_client.hpp"
#include "logging/logging.hpp"
#include "options/paths.hpp"
#include "platform/program_path.hpp"
#include "server/run_until_ctrl_c.hpp"
#include "service/system_integration.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace tessaline {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

Result<> run_console(const RunArgs& args) {
    init_logging(args.verbose, args.log_file);
    log_take_over(std::vector<std::filesystem::path>{});
    auto driver = resolve_driver_command(args);
    if (!driver) return std::unexpected(std::move(driver.error()));
    return run_until_ctrl_c(args, std::move(*driver));
}

Result<> run_command(const Cli& cli) {
    if (!cli.command) return run_console(cli.run);
    return std::visit(
        Overload{
            [&](const command::Run&) { return run_console(cli.run); },
            [&](const command::Pair& pair) {
                // The pair command talks to a running server; it never writes
                // that server's log file.
                init_logging(cli.run.verbose, std::nullopt);
                return pair_command(pair.port);
            },
            [&](const command::Service& service) -> Result<> {
                auto program = platform::current_exe();
                if (!program) return std::unexpected(std::move(program.error()));
                return run_service_command(service.action, *program, cli.run);
            },
            [&](const command::UpdateApply& update) -> Result<> {
                if (update.plan) return run_update_apply(*update.plan);
                return run_update_task();
            },
            [&](const command::Setup& setup) -> Result<> {
                if (setup.busy) return check_server_busy();
                auto program = platform::current_exe();
                if (!program) return std::unexpected(std::move(program.error()));
                return run_setup_command(*program, setup.remove);
            },
        },
        *cli.command);
}

int console_main(int argc, char** argv) {
    // Before anything else, so that even a crash in parsing leaves a record.
    install_crash_hook(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->code == 0 ? stdout : stderr);
        return exit->code;
    }
    try {
        auto result = run_command(std::get<Cli>(parsed));
        std::fflush(stdout);
        if (!result) {
            std::fputs(format_error_report(result.error()).c_str(), stderr);
            return 1;
        }
        return 0;
    } catch (const Panic&) {
        // The crash hook has written the record.
        return 101;
    }
}

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) {
    // A write to a driver that has gone must end that writer, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    return tessaline::console_main(argc, argv);
}
