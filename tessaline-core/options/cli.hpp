#pragma once
// The command line of the console program tessaline-core: the subcommands
// run (the default), pair, service, update-apply and setup, and the run
// options as global options.

#include "options/command_line.hpp"
#include "error.hpp"
#include "options/run_args.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline {

enum class OnOff { On, Off };

namespace service_action {
struct Install {
    bool no_autostart = false;
    friend bool operator==(const Install&, const Install&) = default;
};
struct Uninstall {
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Start {
    friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Autostart {
    OnOff state = OnOff::On;
    friend bool operator==(const Autostart&, const Autostart&) = default;
};
struct Run {
    friend bool operator==(const Run&, const Run&) = default;
};
}  // namespace service_action

using ServiceAction = std::variant<service_action::Install, service_action::Uninstall, service_action::Start,
                                   service_action::Stop, service_action::Autostart, service_action::Run>;

namespace command {
struct Run {
    friend bool operator==(const Run&, const Run&) = default;
};
struct Pair {
    std::uint16_t port = 8000;
    friend bool operator==(const Pair&, const Pair&) = default;
};
struct Service {
    ServiceAction action;
    friend bool operator==(const Service&, const Service&) = default;
};
struct UpdateApply {
    std::optional<std::filesystem::path> plan;
    bool windows_task = false;
    friend bool operator==(const UpdateApply&, const UpdateApply&) = default;
};
struct Setup {
    bool remove = false;
    bool busy = false;
    friend bool operator==(const Setup&, const Setup&) = default;
};
}  // namespace command

using Command = std::variant<command::Run, command::Pair, command::Service, command::UpdateApply, command::Setup>;

struct Cli {
    std::optional<Command> command;  // none: no subcommand named, which means run
    RunArgs run;
    friend bool operator==(const Cli&, const Cli&) = default;
};

// The whole definition of the command line.
cli::CommandDef parse_cli();
// Completes a command named tessaline-core: subcommands, run options,
// version, description.
cli::CommandDef cli_command(cli::CommandDef command);

[[nodiscard]] Result<Cli> cli_from_matches(const cli::Matches& matches);

// Parses the process arguments (without the program name): the Cli, or what
// to print and the exit code (help and version 0, errors 2).
// getenv reads the environment variables of the options (std::getenv when
// not given).
std::variant<Cli, cli::Exit> parse_command_line(const std::vector<std::string>& args,
                                                const std::function<const char*(const char*)>& getenv = {});

}  // namespace tessaline
