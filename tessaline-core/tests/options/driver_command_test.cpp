/*
 * Checks how a driver command text becomes a program and its arguments, where that text is taken
 * from, and which arguments are added from the run options. split_driver_command cuts the text by
 * shell-like quoting rules, resolve_driver_command applies it when the machine mode is Driver, and
 * driver_arguments turns the remaining run options into words for the driver.
 */
#include "options/driver_command.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(SplitDriverCommand, Words) {
    // Outside quotes a backslash takes the next character literally and vanishes, so an unquoted
    // Windows path loses its separators. Single quotes keep everything. Inside double quotes the
    // backslash works before $, `, ", another backslash and a line feed, and stays in front of
    // other characters, as in \n. A # starts a comment just at the beginning of a word, and a pair
    // of empty quotes still makes a word.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"node driver.js extra", {"node", "driver.js", "extra"}},
        {"  node\t driver.js\n", {"node", "driver.js"}},
        {R"(C:\Tools\drv.exe)", {"C:Toolsdrv.exe"}},
        {R"('C:\Tools\drv.exe')", {R"(C:\Tools\drv.exe)"}},
        {R"("C:\Tools\drv.exe")", {R"(C:\Tools\drv.exe)"}},
        {R"('a b' "c d")", {"a b", "c d"}},
        {"a#b", {"a#b"}},
        {"a #b", {"a"}},
        {"# only\nnode", {"node"}},
        {"\"\"", {""}},
        {"a '' b", {"a", "", "b"}},
        {R"(pre'fix'"ed"post)", {"prefixedpost"}},
        {R"("\$ \` \" \\ \n")", {R"($ ` " \ \n)"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\\nb", {"ab"}},
        {"\\\nnode", {"node"}},
        {"a\\ b", {"a b"}},
        {"end\\", {"end\\"}},
        {"\\", {"\\"}},
        {"'it''s'", {"its"}},
        {"'#' \"#\"", {"#", "#"}},
        {"a\rb", {"a\rb"}},  // only space, tab and line feed separate words
    };
    for (const auto& c : cases) {
        auto command = split_driver_command(c.text);
        ASSERT_TRUE(command) << c.text << ": " << command.error().message();
        // The program is put back in front of its arguments so that a row can list all words in
        // one go.
        std::vector<std::string> words{command->program.string()};
        words.insert(words.end(), command->args.begin(), command->args.end());
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST(SplitDriverCommand, Refused) {
    // An open quote is an error, not closed silently at the end. Text that yields no word at all,
    // such as a comment or an escaped line feed, counts as an empty command.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"", "missing closing quote"},      {"'abc", "missing closing quote"}, {"\"abc\\", "missing closing quote"},
        {"", "empty driver command"},         {" \t\n ", "empty driver command"}, {"# comment", "empty driver command"},
        {"\\\n", "empty driver command"},
    };
    for (const auto& c : cases) {
        auto command = split_driver_command(c.text);
        ASSERT_FALSE(command) << c.text;
        EXPECT_EQ(command.error().message(), c.error) << c.text;
    }
}

TEST(ResolveDriverCommand, NativeModeHasNoDriverEvenWhenOneIsGiven) {
    RunArgs args;
    // The mode decides, not the presence of a command: in native mode the result is a success with
    // an empty command, and the text is not used.
    args.driver = "node driver.js";
    auto command = resolve_driver_command(args);
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->empty());
}

TEST(ResolveDriverCommand, DriverModeUsesTheGivenCommand) {
    RunArgs args;
    args.machine = MachineMode::Driver;
    args.driver = "node 'my driver.js' --fast";
    auto command = resolve_driver_command(args);
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, (DriverCommand{"node", {"my driver.js", "--fast"}}));
    args.driver = "'";
    // A splitting error comes through with its message unchanged.
    EXPECT_EQ(resolve_driver_command(args).error().message(), "missing closing quote");
}

TEST(ResolveDriverCommand, WithoutADriverNextToTheProgramItSaysWhatToDo) {
    RunArgs args;
    args.machine = MachineMode::Driver;
    ASSERT_FALSE(driver_next_to_program());  // the test program's folder has none
    auto command = resolve_driver_command(args);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message(),
              "no machine driver: install tessaline-driver next to this program, or pass --driver");
}

TEST(DriverArguments, FromTheRunOptions) {
    RunArgs args;
    EXPECT_EQ(driver_arguments(args, "/home/a/.cncrc"), (std::vector<std::string>{"--config", "/home/a/.cncrc"}));
    args.controller = "Grbl";
    args.watch_directory = "/srv/gcode";
    // More than the driver's three levels, so the flag below is capped at -vvv.
    args.verbose = 5;
    EXPECT_EQ(driver_arguments(args, "c"), (std::vector<std::string>{"--config", "c", "--controller", "Grbl",
                                                                     "--watch-directory", "/srv/gcode", "-vvv"}));
    // Below the cap the number of letters equals the level. Level 0 adds no flag, as the first
    // expectation of this test shows.
    for (auto [verbose, flag] : {std::pair{1, "-v"}, {2, "-vv"}, {3, "-vvv"}}) {
        args.verbose = static_cast<std::uint8_t>(verbose);
        EXPECT_EQ(driver_arguments(args, "c").back(), flag);
    }
}

}  // namespace
}  // namespace tessaline
