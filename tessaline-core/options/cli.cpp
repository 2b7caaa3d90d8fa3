#include "options/cli.hpp"

#include "build_version.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace tessaline {
namespace {

cli::CommandDef command_def(std::string name, std::string about, bool hidden = false) {
    cli::CommandDef c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.hidden = hidden;
    return c;
}

// A switch of one subcommand alone; the run options' switches, which stand
// before or after any command, are made in options/run_args.cpp.
cli::OptionDef command_flag(std::string id, std::string long_name, std::string help) {
    cli::OptionDef o;
    o.id = std::move(id);
    o.long_name = std::move(long_name);
    o.help = std::move(help);
    return o;
}

std::vector<cli::CommandDef> subcommands() {
    std::vector<cli::CommandDef> subs;
    subs.push_back(command_def("run", "Serve the app (the default)"));

    auto pair = command_def("pair", "Open a pairing window on the server running on this machine");
    // The run options mean nothing to it: it only asks the server on the port.
    pair.lists_global_options = false;
    cli::OptionDef port;
    port.id = "port";
    port.long_name = "port";
    port.short_name = 'p';
    port.value_name = "PORT";
    port.help = "The listen port of the server to open it on";
    port.default_value = "8000";
    port.check = check_port;
    pair.options.push_back(port);
    subs.push_back(pair);

    auto service = command_def("service", "Install or remove the server as a system service");
    service.help_without_subcommand = true;
    // Only `service install` hands the run options on (to the unit it writes).
    service.lists_global_options = false;
    auto install = command_def("install", "Install and start the service");
    install.options.push_back(command_flag("no_autostart", "no-autostart",
                                   "Do not start the server with the machine; start it with `service start`"));
    service.subcommands.push_back(install);
    service.subcommands.push_back(command_def("uninstall", "Stop and remove the service"));
    service.subcommands.push_back(command_def("start", "Start the installed service now"));
    service.subcommands.push_back(command_def("stop", "Stop the installed service until it is started again"));
    auto autostart = command_def("autostart", "Choose whether the server starts with the machine");
    autostart.positionals.push_back({"state", "STATE", "", true, {{"on", ""}, {"off", ""}}});
    service.subcommands.push_back(autostart);
    service.subcommands.push_back(command_def("run", "Entry point of the Linux service, called by the service manager", true));
    subs.push_back(service);

    auto update = command_def(
        "update-apply", "Replace this core by a staged version (run by the updater from a copy of the binary)", true);
    update.lists_global_options = false;  // it serves nothing
    cli::OptionDef plan;
    plan.id = "plan";
    plan.long_name = "plan";
    plan.value_name = "PLAN";
    plan.required_unless = "windows_task";
    plan.conflicts = {"windows_task"};
    update.options.push_back(plan);
    update.options.push_back(command_flag("windows_task", "windows-task",
                                  "The install's elevated update task, which takes no plan: it answers the request that the server "
                                  "left in the install's update folder"));
    subs.push_back(update);

    auto setup = command_def("setup", "Prepare this computer for the desktop app (data folder, firewall); run by the package scripts", true);
    setup.lists_global_options = false;  // it serves nothing
    setup.options.push_back(command_flag("remove", "remove", "Undo it, when uninstalling"));
    setup.options.push_back(command_flag("busy", "busy",
                                 "Only check whether the running server may be stopped now: exit code 3 during a job"));
    subs.push_back(setup);
    return subs;
}

Result<OnOff> on_off_from_text(const std::string& text) {
    if (text == "on") return OnOff::On;
    if (text == "off") return OnOff::Off;
    return fail(fmt::format("invalid value '{}' for '<STATE>'", text));
}

std::unexpected<Error> missing(std::string_view name) {
    return fail(fmt::format("the following required argument was not provided: {}", name));
}

Result<ServiceAction> service_action_from_matches(const cli::Matches& m) {
    const auto& sub = m.subcommand();
    if (!sub) return fail("a subcommand is required but one was not provided");
    const auto& [name, matches] = *sub;
    if (name == "install") return service_action::Install{matches->flag("no_autostart")};
    if (name == "uninstall") return service_action::Uninstall{};
    if (name == "start") return service_action::Start{};
    if (name == "stop") return service_action::Stop{};
    if (name == "run") return service_action::Run{};
    if (name == "autostart") {
        auto state = matches->value("state");
        if (!state) return missing("state");
        auto value = on_off_from_text(*state);
        if (!value) return std::unexpected(value.error());
        return service_action::Autostart{*value};
    }
    return fail(fmt::format("the subcommand '{}' wasn't recognized", name));
}

Result<Command> command_from_matches(const std::string& name, const cli::Matches& m) {
    if (name == "run") return command::Run{};
    if (name == "pair") {
        auto port = m.value("port");
        if (!port) return missing("port");
        if (check_port(*port)) return fail(fmt::format("invalid value '{}' for '--port <PORT>'", *port));
        return command::Pair{static_cast<std::uint16_t>(std::stoul(*port))};
    }
    if (name == "service") {
        auto action = service_action_from_matches(m);
        if (!action) return std::unexpected(action.error());
        return command::Service{*action};
    }
    if (name == "update-apply") {
        command::UpdateApply update;
        if (auto plan = m.value("plan")) update.plan = std::filesystem::path(*plan);
        update.windows_task = m.flag("windows_task");
        return update;
    }
    if (name == "setup") return command::Setup{m.flag("remove"), m.flag("busy")};
    return fail(fmt::format("the subcommand '{}' wasn't recognized", name));
}

}  // namespace

cli::CommandDef cli_command(cli::CommandDef command) {
    command.subcommands = subcommands();
    command = define_run_args(std::move(command));
    command.version = std::string(kVersion);
    command.about = "Tessaline server";
    return command;
}

cli::CommandDef parse_cli() {
    cli::CommandDef root;
    root.name = "tessaline-core";
    return cli_command(std::move(root));
}

Result<Cli> cli_from_matches(const cli::Matches& matches) {
    Cli result;
    if (const auto& sub = matches.subcommand()) {
        auto command = command_from_matches(sub->first, *sub->second);
        if (!command) return std::unexpected(command.error());
        result.command = std::move(*command);
    }
    auto run = run_args_from_matches(matches);
    if (!run) return std::unexpected(run.error());
    result.run = std::move(*run);
    return result;
}

std::variant<Cli, cli::Exit> parse_command_line(const std::vector<std::string>& args,
                                                const std::function<const char*(const char*)>& getenv) {
    static const cli::CommandDef definition = parse_cli();
    auto parsed = cli::parse(definition, args, getenv ? getenv : [](const char* name) { return std::getenv(name); });
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
    auto result = cli_from_matches(std::get<cli::Matches>(parsed));
    if (!result) return cli::Exit{2, fmt::format("error: {}\n", result.error().message())};
    return std::move(*result);
}

}  // namespace tessaline
