/*
 * Feeds argument lists and a made-up environment to parse_command_line and compares what comes
 * back: a Cli for an accepted line, or a cli::Exit with a code and a text for anything else. Two
 * helpers separate these outcomes: parsed demands a Cli, refused demands an Exit, and help and
 * version output count as an Exit too, with code 0 instead of 2. Most tests are tables run in a
 * loop, so a new parsing rule usually means a new row. The last test feeds the parser random word
 * lists from a fixed seed.
 */
#include "options/cli.hpp"

#include "build_version.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace tessaline {
namespace {

using Env = std::map<std::string, std::string>;

// The parser asks for environment variables through a callback, so the tests answer from a map and
// need not touch the variables of the process. A name missing from the map gives null, which
// stands for an unset variable and differs from one set to an empty text. The pointer handed out
// belongs to a string in env and must not outlive it.
std::variant<Cli, cli::Exit> parse(std::vector<std::string> args, const Env& env = {}) {
    return parse_command_line(args, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// On a refusal this records a failure with the parser's message and returns a default Cli instead
// of stopping the test. The caller's own comparison still runs then and may fail a second time, so
// read the "refused" message first.
Cli parsed(std::vector<std::string> args, const Env& env = {}) {
    auto result = parse(args, env);
    if (auto* exit = std::get_if<cli::Exit>(&result)) {
        ADD_FAILURE() << "refused: " << exit->text;
        return {};
    }
    return std::get<Cli>(result);
}

// The counterpart of parsed, for errors as well as for help and version texts. A line that is
// accepted by mistake gives an "accepted" failure and a default Exit, whose empty text then fails
// the caller's search too.
cli::Exit refused(std::vector<std::string> args, const Env& env = {}) {
    auto result = parse(args, env);
    if (auto* exit = std::get_if<cli::Exit>(&result)) return *exit;
    ADD_FAILURE() << "accepted";
    return {};
}

// Builds an expected value from the defaults plus one change, so a row names just the fields that
// differ. Because whole structs are compared, a row also fails when an option alters a field it
// has no business with.
RunArgs with(auto change) {
    RunArgs args;
    change(args);
    return args;
}

TEST(RunOptions, Defaults) {
    const Cli cli = parsed({});
    EXPECT_EQ(cli.command, std::nullopt);
    const RunArgs& r = cli.run;
    EXPECT_EQ(r.port, 8000);
    EXPECT_EQ(r.host, "0.0.0.0");
    EXPECT_EQ(r.machine, MachineMode::Native);
    EXPECT_EQ(r.verbose, 0);
    // The tables below build their expected values from a fresh RunArgs, so the parser's defaults
    // and those of the struct have to agree in all compared fields, not just in the four checked
    // by name.
    EXPECT_EQ(r, RunArgs{});
    // These stay unset when not given. That is not the same as given but empty: "--controller"
    // followed by an empty word leaves controller set to an empty text.
    EXPECT_FALSE(r.config || r.controller || r.watch_directory || r.driver || r.update_url || r.log_file);
}

TEST(RunOptions, AcceptedLines) {
    // The rows fix how options combine. Verbosity adds up wherever it stands: "-v run --verbose
    // -vv" is 1 + 1 + 2 = 4. Of --tls and --no-tls the last one wins and clears the other, so
    // "--tls --no-tls" leaves tls false and no_tls true. A value on the line beats the
    // environment, as "--machine native" does against a variable that says driver.
    struct Case {
        std::vector<std::string> args;
        Env env;
        RunArgs expected;
    } cases[] = {
        {{"--port", "9000"}, {}, with([](RunArgs& a) { a.port = 9000; })},
        {{"--port=9000"}, {}, with([](RunArgs& a) { a.port = 9000; })},
        {{"-p", "9000"}, {}, with([](RunArgs& a) { a.port = 9000; })},
        {{"-p9000"}, {}, with([](RunArgs& a) { a.port = 9000; })},
        {{"--port", "0"}, {}, with([](RunArgs& a) { a.port = 0; })},
        {{"--port", "65535"}, {}, with([](RunArgs& a) { a.port = 65535; })},
        {{"-H", "::1", "-c", "/etc/cnc.json", "--controller", "Grbl", "-w", "/srv/gcode"},
         {},
         with([](RunArgs& a) {
             // The short forms take the next word as their value, and the colons in "::1" have no
             // meaning to the parser: the host is kept as plain text.
             a.host = "::1";
             a.config = "/etc/cnc.json";
             a.controller = "Grbl";
             a.watch_directory = "/srv/gcode";
         })},
        {{"--controller", ""}, {}, with([](RunArgs& a) { a.controller = ""; })},
        {{"-vvv"}, {}, with([](RunArgs& a) { a.verbose = 3; })},
        {{"-v", "-v"}, {}, with([](RunArgs& a) { a.verbose = 2; })},
        {{"-v", "run", "--verbose", "-vv"}, {}, with([](RunArgs& a) { a.verbose = 4; })},
        {{"--no-tls", "--tls"}, {}, with([](RunArgs& a) { a.tls = true; })},
        {{"--tls", "--no-tls"}, {}, with([](RunArgs& a) { a.no_tls = true; })},
        {{"--tls", "--no-tls", "--tls"}, {}, with([](RunArgs& a) { a.tls = true; })},
        {{"--no-discovery", "--regenerate-tls-cert", "--reset-pairing", "--pairing-at-boot", "--simulated-machine"},
         {},
         with([](RunArgs& a) {
             // Five bare switches on one line, each setting its own flag. The chained assignment
             // is just a short way to write the expected value.
             a.no_discovery = a.regenerate_tls_cert = a.reset_pairing = a.pairing_at_boot = a.simulated_machine = true;
         })},
        {{}, {{"TESSALINE_MACHINE", "driver"}}, with([](RunArgs& a) { a.machine = MachineMode::Driver; })},
        {{"--machine", "native"}, {{"TESSALINE_MACHINE", "driver"}}, RunArgs{}},
        {{"--machine=driver"}, {}, with([](RunArgs& a) { a.machine = MachineMode::Driver; })},
        {{},
         {{"TESSALINE_DRIVER", "node driver.js"}, {"TESSALINE_UPDATE_URL", "http://127.0.0.1:9/"}},
         with([](RunArgs& a) {
             // The driver command stays one text here, spaces included. Splitting it into words is
             // left to split_driver_command, so a quoting mistake in it does not show while the
             // line is parsed.
             a.driver = "node driver.js";
             a.update_url = "http://127.0.0.1:9/";
         })},
        {{"--driver", "mine"}, {{"TESSALINE_DRIVER", "theirs"}}, with([](RunArgs& a) { a.driver = "mine"; })},
        {{"--log-file", "/var/log/x.log", "--update-url", "u"},
         {},
         with([](RunArgs& a) {
             a.log_file = "/var/log/x.log";
             a.update_url = "u";
         })},
        {{"--config", "caf\xe9.json"}, {}, with([](RunArgs& a) { a.config = "caf\xe9.json"; })},  // paths need not be UTF-8
    };
    for (const auto& c : cases) {
        // The joined words label a failing row. An empty argument shows up as two spaces in a row.
        std::string line;
        for (const auto& a : c.args) line += a + ' ';
        // The subcommand is left out of this comparison; the Subcommands test covers it.
        EXPECT_EQ(parsed(c.args, c.env).run, c.expected) << line;
    }
}

TEST(RunOptions, VerbosityStopsAt255) {
    // One argument with 300 letters counts as 300 repeats, and the count has to stop at the top of
    // its range. In eight bits it would otherwise wrap to 300 - 256 = 44 and quietly lower the
    // verbosity.
    EXPECT_EQ(parsed({"-" + std::string(300, 'v')}).run.verbose, 255);
}

TEST(RunOptions, GlobalOptionsStandAnywhere) {
    // The same option before the subcommand, after it and without one has to end in the same
    // field, whichever level of the command line reads it.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--port", "9000", "run"}, {"run", "--port", "9000"}, {"--port", "9000"}}) {
        EXPECT_EQ(parsed(args).run.port, 9000);
    }
    // Run options are also taken after a nested subcommand. They land in run while the action
    // lands in command, so a single line carries both what to do and the options that go with it.
    const Cli service = parsed({"service", "install", "--port", "9000", "--no-tls"});
    // The false says that --no-autostart was not on the line.
    EXPECT_EQ(service.command, Command(command::Service{service_action::Install{false}}));
    EXPECT_EQ(service.run.port, 9000);
    EXPECT_TRUE(service.run.no_tls);
}

TEST(RunOptions, RefusedLines) {
    // The rows pin which check speaks first. "--port -1" is reported as a missing value, not as a
    // number out of range, because a word with a leading dash is not taken as the value. An
    // environment value passes the same checks as one on the line, and the message then names the
    // option, not the variable. A byte that is not UTF-8 is refused for text options, while
    // --machine answers with its list of possible values.
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string text;  // a part of the message
    } cases[] = {
        {{"--port", "65536"}, {}, "65536 is not in 0..=65535"},
        {{"--port", "-1"}, {}, "a value is required for '--port <PORT>'"},
        {{"--port", "80a"}, {}, "invalid value '80a'"},
        {{"--port"}, {}, "a value is required for '--port <PORT>' but none was supplied"},
        {{"--machine", "Driver"}, {}, "[possible values: native, driver]"},
        {{}, {{"TESSALINE_MACHINE", "Driver"}}, "invalid value 'Driver' for '--machine <MACHINE>'"},
        {{"--port", "1", "--port", "2"}, {}, "cannot be used multiple times"},
        {{"--tls", "--tls"}, {}, "cannot be used multiple times"},
        {{"--no-such-option"}, {}, "unexpected argument '--no-such-option'"},
        {{"-x"}, {}, "unexpected argument '-x'"},
        {{"--no-tls=yes"}, {}, "unexpected value 'yes'"},
        {{"--host", "bad\xff"}, {}, "invalid UTF-8"},
        {{"--controller", "\xc3"}, {}, "invalid UTF-8"},
        {{}, {{"TESSALINE_DRIVER", "\xff"}}, "invalid UTF-8"},
        {{"--machine", "\xff"}, {}, "possible values"},
    };
    for (const auto& c : cases) {
        const cli::Exit exit = refused(c.args, c.env);
        // Code 2 marks a wrong command line; help and version leave with 0.
        EXPECT_EQ(exit.code, 2) << c.text;
        EXPECT_NE(exit.text.find(c.text), std::string::npos) << exit.text;
        // The usage line has to follow whatever the cause was, including a bad environment value
        // on an otherwise empty line.
        EXPECT_NE(exit.text.find("Usage: tessaline-core"), std::string::npos);
    }
}

TEST(CommandLine, Subcommands) {
    // The flag in service_action::Install is true when --no-autostart was given, so true means no
    // autostart. UpdateApply holds the plan path first and the --windows-task switch second; the
    // rows use one of them at a time, since the two exclude each other. A bare "pair" still
    // carries a port, 8000, and 0 is accepted as a port as well.
    struct Case {
        std::vector<std::string> args;
        // Unset when no subcommand was written. The parser keeps that apart from an explicit
        // "run", so the code that uses the result has to handle both.
        std::optional<Command> command;
    } cases[] = {
        {{}, std::nullopt},
        {{"run"}, command::Run{}},
        {{"pair"}, command::Pair{8000}},
        {{"pair", "-p", "9000"}, command::Pair{9000}},
        {{"pair", "--port=0"}, command::Pair{0}},
        {{"service", "install"}, command::Service{service_action::Install{false}}},
        {{"service", "install", "--no-autostart"}, command::Service{service_action::Install{true}}},
        {{"service", "uninstall"}, command::Service{service_action::Uninstall{}}},
        {{"service", "start"}, command::Service{service_action::Start{}}},
        {{"service", "stop"}, command::Service{service_action::Stop{}}},
        {{"service", "autostart", "on"}, command::Service{service_action::Autostart{OnOff::On}}},
        {{"service", "autostart", "off"}, command::Service{service_action::Autostart{OnOff::Off}}},
        {{"service", "run"}, command::Service{service_action::Run{}}},
        {{"update-apply", "--windows-task"}, command::UpdateApply{std::nullopt, true}},
        {{"update-apply", "--plan", "plan.json"}, command::UpdateApply{"plan.json", false}},
        {{"setup"}, command::Setup{false, false}},
        {{"setup", "--remove", "--busy"}, command::Setup{true, true}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + ' ';
        EXPECT_EQ(parsed(c.args).command, c.command) << line;
    }
    // pair's own --port is not the listen port of the run options.
    EXPECT_EQ(parsed({"pair", "-p", "9000"}).run.port, 8000);
}

TEST(CommandLine, RefusedSubcommands) {
    // Options of a subcommand are tied to their place, unlike the run options: --no-autostart
    // ahead of "service install" is unknown, and so is --version after "pair". Possible values are
    // compared with their case, so "ON" is refused where "on" is accepted. Where a required
    // argument is missing, the message names it.
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"serve"}, "unrecognized subcommand 'serve'"},
        {{"service", "restart"}, "unrecognized subcommand 'restart'"},
        {{"service", "autostart"}, "<STATE>"},
        {{"service", "autostart", "ON"}, "[possible values: on, off]"},
        {{"service", "autostart", "on", "off"}, "unexpected argument 'off'"},
        {{"update-apply"}, "--plan <PLAN>"},
        {{"update-apply", "--plan", "plan.json", "--windows-task"}, "cannot be used with"},
        {{"pair", "--version"}, "unexpected argument '--version'"},
        {{"pair", "-p", "70000"}, "70000 is not in 0..=65535"},
        {{"--no-autostart", "service", "install"}, "unexpected argument '--no-autostart'"},
        {{"run", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        // No environment is passed, so the refusal comes from the words alone.
        const cli::Exit exit = refused(c.args);
        EXPECT_EQ(exit.code, 2) << c.text;
        EXPECT_NE(exit.text.find(c.text), std::string::npos) << exit.text;
    }
}

TEST(CommandLine, ServiceWithoutAnActionPrintsItsHelpAsAnError) {
    // A group of commands without an action is a mistake, so the help goes out with code 2 where
    // "service --help" gives 0. A script can tell the two apart by the code.
    const cli::Exit exit = refused({"service"});
    EXPECT_EQ(exit.code, 2);
    // The text has to begin with the description itself, with no error line in front of it.
    EXPECT_TRUE(exit.text.starts_with("Install or remove the server as a system service\n")) << exit.text;
}

TEST(CommandLine, HelpAndVersion) {
    // Four ways to ask for help. The parser hands the text back in the Exit, so printing it and
    // leaving with the code is up to the caller.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"run", "--help"}}) {
        const cli::Exit exit = refused(args);
        EXPECT_EQ(exit.code, 0);
    }
    const std::string top = refused({"--help"}).text;
    // The line feed and two spaces in front of a command name tie the match to the start of an
    // entry in the list; the bare word "run" could also turn up inside a description.
    for (const char* listed : {"Tessaline server", "\n  run ", "\n  pair ", "\n  service ", "\n  help ", "--port <PORT>",
                               "[default: 8000]", "[default: 0.0.0.0]", "[default: native]", "[env: TESSALINE_DRIVER]",
                               "[env: TESSALINE_MACHINE]", "- driver: The Node driver", "-V, --version"})
        EXPECT_NE(top.find(listed), std::string::npos) << listed;
    // These still parse but must not be listed. The bare words are searched in the whole text, so
    // mentioning "setup" in the description of some other option would fail here too.
    for (const char* hidden : {"update-apply", "setup", "--update-url", "--simulated-machine", "TESSALINE_UPDATE_URL"})
        EXPECT_EQ(top.find(hidden), std::string::npos) << hidden;

    const std::string service = refused({"service", "--help"}).text;
    // Both ways to the help of a subcommand have to give the same text, character for character.
    EXPECT_EQ(refused({"help", "service"}).text, service);
    EXPECT_NE(service.find("\n  autostart "), std::string::npos);
    // "service run" is accepted, as the Subcommands table shows, but is left out of the list.
    EXPECT_EQ(service.find("\n  run "), std::string::npos);
    // Matches the parser, which knows --version at the top level and refuses it after a subcommand
    // such as pair.
    EXPECT_EQ(service.find("--version"), std::string::npos);

    EXPECT_NE(refused({"help", "service", "install"}).text.find("--no-autostart"), std::string::npos);
    // Asking for help on an unknown name is an error and not a help page, hence code 2.
    EXPECT_EQ(refused({"help", "nothing"}).code, 2);
    // Hidden commands still have their help.
    EXPECT_NE(refused({"update-apply", "--help"}).text.find("--windows-task"), std::string::npos);

    const cli::Exit version = refused({"--version"});
    EXPECT_EQ(version.code, 0);
    // One line with a closing line feed, ready to print as it is. The number comes from the build,
    // so a new version needs no change here.
    EXPECT_EQ(version.text, "tessaline-core " + std::string(kVersion) + "\n");
    EXPECT_EQ(refused({"-V"}).text, "tessaline-core " + std::string(kVersion) + "\n");
}

TEST(CommandLine, PairHelpListsOnlyItsOwnOptions) {
    const std::string help = refused({"pair", "--help"}).text;
    // The first and the last match at the same place mean that the name occurs at most once. Pair
    // has a --port of its own, and the run option of the same name must not be listed beside it. A
    // help without any --port would pass this line, which is why the next check looks for the full
    // entry.
    EXPECT_EQ(help.find("--port"), help.rfind("--port")) << help;
    EXPECT_NE(help.find("-p, --port <PORT>  The listen port of the server to open it on [default: 8000]"),
              std::string::npos)
        << help;
    // Run options are hidden from this page although the parser still takes them there.
    for (const char* run_option : {"--host", "--config", "--no-tls", "--machine", "--log-file", "--verbose"})
        EXPECT_EQ(help.find(run_option), std::string::npos) << run_option << "\n" << help;
    // Still accepted there, as everywhere.
    EXPECT_EQ(parsed({"pair", "-v", "--host", "::1", "-p", "9000"}).run.verbose, 1);
    // The other subcommands keep listing them.
    EXPECT_NE(refused({"run", "--help"}).text.find("--no-tls"), std::string::npos);
}

// The help describes this build where it runs: no texts of other systems.
TEST(CommandLine, HelpSpeaksOfThisSystemOnly) {
    // One path for each help page checked; a new subcommand needs a row here to be covered.
    for (const auto& path : std::vector<std::vector<std::string>>{{"--help"},
                                                                  {"run", "--help"},
                                                                  {"pair", "--help"},
                                                                  {"service", "--help"},
                                                                  {"service", "install", "--help"},
                                                                  {"update-apply", "--help"},
                                                                  {"setup", "--help"}}) {
        const std::string help = refused(path).text;
        // The search respects case, and the spaces in "Mac " and " PC " keep longer words that
        // merely contain those letters from matching.
        for (const char* other : {"Windows", "macOS", "Mac ", "Bonjour", "Raspberry", " PC "})
            EXPECT_EQ(help.find(other), std::string::npos) << other << " in\n" << help;
    }
    const std::string top = refused({"--help"}).text;
    // Texts that have to be present on the system these tests are built for, a Linux one with
    // avahi-daemon and /var/lib.
    for (const char* text : {"More logging: -v debug, -vv trace", "mDNS, through avahi-daemon",
                             "/var/lib/Tessaline/.cncrc", "drives only the Grbl family: Grbl, grblHAL and FluidNC"})
        EXPECT_NE(top.find(text), std::string::npos) << text << " not in\n" << top;
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// Any line of known and unknown words is either accepted or refused with
// exit code 0 or 2; none makes the parser misbehave.
TEST(CommandLine, RandomLinesAreAcceptedOrRefusedCleanly) {
    // The list mixes valid words with awkward ones: an empty word, lone dashes, "--port=" without
    // a value, "-pv", where v stands in the place of the port, and a byte that is not UTF-8. "run"
    // is in it twice and so is drawn twice as often as the others.
    const std::vector<std::string> words = {
        "run", "pair", "service", "install", "autostart", "on", "off", "run", "update-apply", "setup", "help", "--help",
        "-h", "-V", "--version", "--port", "-p", "9000", "-p9000", "--port=", "-vvv", "-v", "--tls", "--no-tls", "--plan",
        "x", "--windows-task", "--remove", "--busy", "--", "-", "--machine", "driver", "--config", "", "-x", "=", "-pv",
        "--no-autostart", "--log-file", "\xff"};
    // The fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
    // plain remainders are used instead of a distribution, whose results may differ between
    // libraries.
    std::mt19937 random(11);
    for (int i = 0; i < 5000; ++i) {
        // Between 0 and 6 words, so the empty line is tried as well.
        std::vector<std::string> args(random() % 7);
        for (auto& a : args) a = words[random() % words.size()];
        auto result = parse(args);
        if (auto* exit = std::get_if<cli::Exit>(&result)) {
            // Accepted lines need no further check. A refusal must carry one of the two known
            // codes and some text, or the program would end without saying why.
            ASSERT_TRUE(exit->code == 0 || exit->code == 2);
            ASSERT_FALSE(exit->text.empty());
        }
    }
}

}  // namespace
}  // namespace tessaline
