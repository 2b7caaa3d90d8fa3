/*
 * Checks the desktop entry that starts the app at login: its text for a program and arguments, the
 * command line rebuilt from the current options, and switching the file on and off. Text functions
 * are tested on strings, set_login_item_at on a path in a temporary folder, and the calls that
 * find the folder themselves under a fixture that redirects XDG_CONFIG_HOME. The working folder,
 * PATH and XDG_CONFIG_HOME belong to the whole process, so a test that changes one has to put it
 * back.
 */
#include "tray/login_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tessaline/testing/temp_dir.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tessaline::tray {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempDir;
using tessaline::testing::read_file;

struct EntryCase {
    std::string name;
    std::string program;
    std::string exec;
};

class LoginEntryText : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LoginEntryText, QuotesThePath) {
    auto text = login_entry_text(GetParam().program, {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=" + GetParam().exec + "\n");
}

// Two layers of escaping add up. In /x/a"b the quote first becomes \" for the quoted Exec word,
// then that backslash is doubled as in any string value, which gives \\". A lone backslash
// therefore ends as four. The program is quoted even when it holds nothing special, unlike an
// argument.
INSTANTIATE_TEST_SUITE_P(Paths, LoginEntryText,
                         ::testing::Values(EntryCase{"Plain", "/opt/tessaline/tessaline-app", R"("/opt/tessaline/tessaline-app")"},
                                           EntryCase{"Space", "/home/a b/tessaline-app", R"("/home/a b/tessaline-app")"},
                                           EntryCase{"Quote", "/x/a\"b", R"("/x/a\\"b")"},
                                           EntryCase{"Backtick", "/x/a`b", R"("/x/a\\`b")"},
                                           EntryCase{"Dollar", "/x/$HOME", R"("/x/\\$HOME")"},
                                           EntryCase{"Backslash", "/x/a\\b", R"("/x/a\\\\b")"},
                                           EntryCase{"Percent", "/x/100%/app", R"("/x/100%%/app")"}),
                         [](const auto& info) { return info.param.name; });

// Each argument after the program, as the Desktop Entry rules for Exec have
// it: quoted when empty or when it holds a reserved character, with a
// backslash before " ` $ and itself inside the quotes; then a backslash
// doubled as in every string value, and a percent sign doubled so that it is
// no field code.
struct ArgumentCase {
    std::string name;
    std::string argument;
    std::string exec;  // after the quoted program and a space
};

class LoginEntryArgument : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(LoginEntryArgument, IsQuotedByTheExecRules) {
    auto text = login_entry_text("/opt/tessaline-app", {"--port", GetParam().argument});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"/opt/tessaline-app\" --port " +
                         GetParam().exec + "\n");
}

// A percent sign alone does not call for quotes: 100% becomes a bare 100%%, while "100% done" is
// quoted for its space. The Parenthesis case needs the raw string delimiter x, because its text
// holds )" and that would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LoginEntryArgument,
    ::testing::Values(ArgumentCase{"Plain", "8001", "8001"},
                      ArgumentCase{"OptionWithEquals", "--host=127.0.0.1", "--host=127.0.0.1"},
                      ArgumentCase{"Empty", "", R"("")"}, ArgumentCase{"Space", "/home/a b", R"("/home/a b")"},
                      ArgumentCase{"SingleQuote", "it's", R"("it's")"}, ArgumentCase{"Tilde", "~/x", R"("~/x")"},
                      ArgumentCase{"Hash", "#1", R"("#1")"}, ArgumentCase{"Glob", "*.nc", R"("*.nc")"},
                      ArgumentCase{"Redirect", "a>b", R"("a>b")"}, ArgumentCase{"Pipe", "a|b", R"("a|b")"},
                      ArgumentCase{"Semicolon", "a;b", R"("a;b")"}, ArgumentCase{"Parenthesis", "(a)", R"x("(a)")x"},
                      ArgumentCase{"DoubleQuote", "a\"b", R"("a\\"b")"},
                      ArgumentCase{"Backtick", "a`b", R"("a\\`b")"},
                      ArgumentCase{"Dollar", "$HOME", R"("\\$HOME")"},
                      ArgumentCase{"Backslash", "a\\b", R"("a\\\\b")"},
                      ArgumentCase{"PercentPlain", "100%", "100%%"},
                      ArgumentCase{"PercentQuoted", "100% done", R"("100%% done")"},
                      ArgumentCase{"DriverCommand", "env A=1 node /opt/driver.mjs", R"("env A=1 node /opt/driver.mjs")"},
                      ArgumentCase{"NotAscii", "/home/jörg", "/home/jörg"}),
    [](const auto& info) { return info.param.name; });

// A newline would end the Exec line and let the rest of the path stand as a key of its own, so the
// text is refused rather than escaped. Tab and DEL (0x7f) show that the rule covers more than line
// breaks, and it holds for the program as well as for an argument.
TEST(LoginEntry, ControlCharacterIsRefused) {
    TempDir dir;
    for (const std::string bad : {"/x/a\nExec=evil", "/x/a\tb", "/x/a\x7f"}) {
        EXPECT_FALSE(login_entry_text(bad, {})) << bad;
        EXPECT_FALSE(login_entry_text("/opt/tessaline-app", {"--watch-directory", bad})) << bad;
        for (const auto& [program, arguments] :
             {std::pair<std::string, std::vector<std::string>>{bad, {}}, {"/opt/tessaline-app", {"--config", bad}}}) {
            auto set = set_login_item_at(dir / "autostart" / "tessaline.desktop", program, arguments, true);
            ASSERT_FALSE(set);
            // 22 is EINVAL on Linux: a refused text is reported with an errno, like a failed
            // system call.
            EXPECT_EQ(set.error().message(), "could not change the login item (22)");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "autostart" / "tessaline.desktop"));
}

// Run from its own folder with relative paths, the login entry still finds
// them; the defaults and the options that act once stay out.
TEST(LoginArguments, AreTheOptionsItStartedWith) {
    TempDir dir;
    const auto old_folder = fs::current_path();
    // Relative paths are resolved against the working folder at the time of the call, so
    // login_arguments has to run before the old folder is restored.
    fs::current_path(dir.path());
    RunArgs args;
    args.port = 8123;
    args.host = "127.0.0.1";
    args.config = "site/.cncrc";
    args.controller = "Grbl";
    args.watch_directory = "/srv/gcode";
    args.no_discovery = true;
    args.no_tls = true;
    args.regenerate_tls_cert = true;
    args.reset_pairing = true;
    args.pairing_at_boot = true;
    // Passed on as typed: this is a command line, so driver.mjs inside it is not made absolute,
    // unlike the paths in config and log_file.
    args.driver = "node driver.mjs";
    args.machine = MachineMode::Driver;
    args.update_url = "https://127.0.0.1:9";
    args.log_file = "logs/server.log";
    // A count, which comes back as that many --verbose words.
    args.verbose = 2;
    args.simulated_machine = true;
    const auto words = login_arguments(args);
    // Restored before the first check, so that the tests that follow do not inherit this folder
    // whatever the outcome.
    fs::current_path(old_folder);
    const std::string here = dir.path().string();
    EXPECT_EQ(words, (std::vector<std::string>{"--port", "8123", "--host", "127.0.0.1", "--config", here + "/site/.cncrc",
                                               "--controller", "Grbl", "--watch-directory", "/srv/gcode", "--no-discovery",
                                               "--no-tls", "--pairing-at-boot", "--driver", "node driver.mjs", "--machine",
                                               "driver", "--update-url", "https://127.0.0.1:9", "--log-file",
                                               here + "/logs/server.log", "--verbose", "--verbose",
                                               "--simulated-machine"}));
    EXPECT_EQ(login_arguments(RunArgs{}), std::vector<std::string>{});
}

TEST(LoginEntry, WritesTheStablePathOfAnInstall) {
    TempDir dir;
    const auto entry = dir / "autostart" / "tessaline.desktop";
    // In the entry versions/0.6.0 is replaced by current, so the login item is not tied to one
    // version's folder. The autostart folder does not exist yet; the call has to make it.
    auto set = set_login_item_at(entry, "/opt/tessaline/versions/0.6.0/tessaline-app", {"--port", "8001"}, true);
    ASSERT_TRUE(set) << set.error().chain();
    // The value is the state after the call, not whether something changed: true after switching
    // on, and false after switching off even when there was no file to remove.
    EXPECT_TRUE(*set);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"/opt/tessaline/current/tessaline-app\" --port 8001\n");
    EXPECT_TRUE(login_entry_present(read_file(entry)));

    auto off = set_login_item_at(entry, {}, {}, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(entry));
    // Missing counts as done.
    auto again = set_login_item_at(entry, {}, {}, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// 20 is ENOTDIR on Linux. Switching off fails here too, although an absent entry counts as done: a
// plain file in the place of the autostart folder is reported, not taken for an absent entry.
TEST(LoginEntry, AParentThatIsAFileGivesItsErrno) {
    TempDir dir;
    std::ofstream(dir / "autostart") << "a file";
    auto set = set_login_item_at(dir / "autostart" / "tessaline.desktop", "/opt/tessaline-app", {}, true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "could not change the login item (20)");
    auto off = set_login_item_at(dir / "autostart" / "tessaline.desktop", {}, {}, false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "could not change the login item (20)");
}

struct PresenceCase {
    std::string name;
    std::string text;
    bool present;
};

class LoginEntryPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(LoginEntryPresence, ReadsTheGroup) { EXPECT_EQ(login_entry_present(GetParam().text), GetParam().present); }

// Only keys in the [Desktop Entry] group count, so Hidden=true under [Desktop Action x] changes
// nothing. Type must be Application, and Hidden=true makes the entry count as absent although the
// file is there. A comment line and spaces around the equals sign are accepted, so an entry edited
// by hand is still recognised.
INSTANTIATE_TEST_SUITE_P(
    Texts, LoginEntryPresence,
    ::testing::Values(PresenceCase{"Ours", "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"/a\"\n", true},
                      PresenceCase{"Spaces", "# made by hand\n[Desktop Entry]\nType = Application\n", true},
                      PresenceCase{"HiddenTrue", "[Desktop Entry]\nType=Application\nHidden=true\n", false},
                      PresenceCase{"HiddenFalse", "[Desktop Entry]\nType=Application\nHidden=false\n", true},
                      PresenceCase{"Link", "[Desktop Entry]\nType=Link\n", false},
                      PresenceCase{"NoType", "[Desktop Entry]\nName=Tessaline\n", false},
                      PresenceCase{"OtherGroup", "[Desktop Action x]\nType=Application\n", false},
                      PresenceCase{"HiddenInOtherGroup",
                                   "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},
                      PresenceCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// Runs with XDG_CONFIG_HOME set to a temporary folder and restores it.
class ConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because setenv may invalidate the pointer from getenv. An empty
        // optional records that the variable was not set, which differs from set but empty, and
        // tells TearDown to unset it.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(ConfigHome, TheStateIsReadFromTheAutostartFolder) {
    const auto& english = all_tray_strings()[0];
    EXPECT_EQ(login_entry_path(), dir_ / "autostart" / "tessaline.desktop");
    auto state = login_item_enabled(english);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->label, "Open at login");
    EXPECT_FALSE(state->enabled);
    // The program is not passed in and its path depends on where the tests run, so the checks
    // below look only at the quoted, absolute start of the Exec value and at the end of the line.
    auto set = set_login_item(true, {"--no-discovery"});
    ASSERT_TRUE(set) << set.error().chain();
    // The state is asked for anew after each switch, so an answer kept from the first call would
    // fail here.
    EXPECT_TRUE(login_item_enabled(english)->enabled);
    EXPECT_TRUE(read_file(dir_ / "autostart" / "tessaline.desktop").find("Exec=\"/") != std::string::npos);
    EXPECT_TRUE(read_file(dir_ / "autostart" / "tessaline.desktop").ends_with("\" --no-discovery\n"));
    ASSERT_TRUE(set_login_item(false, {}));
    EXPECT_FALSE(login_item_enabled(english)->enabled);
}

TEST_F(ConfigHome, ShowLogsRunsXdgOpenOnTheLogFolder) {
    // A recording xdg-open first on PATH.
    const auto bin = dir_ / "bin";
    fs::create_directories(bin);
    const auto record = dir_ / "record";
    {
        // The block closes the script before it is run: its text has to be flushed, and Linux may
        // refuse to execute a file that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        // Prints the argument count and then each argument, with a bar after each. The output goes
        // to a .tmp name and is then renamed, so the waiting loop below cannot see a half-written
        // record.
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << ".tmp\nmv " << record.string()
               << ".tmp " << record.string() << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // Takes the path of the log file and opens the folder that holds it. The opener must not be a
    // child of this process once the call returns: waitpid would give 0 for a running child and a
    // pid for a zombie, while -1 means that there is none.
    show_logs(dir_ / "log folder" / "server.log");
    ::setenv("PATH", old_path.c_str(), 1);
    // No child of this process is left over, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // The opener is not waited for: wait here for its record.
    while (!fs::exists(record)) ::usleep(1000);
    // The count of 1 shows that the path arrives as a single argument although the folder name
    // holds a space.
    EXPECT_EQ(read_file(record), "1|" + (dir_ / "log folder").string() + "|");
}

TEST_F(ConfigHome, ShowLogsWithoutXdgOpenDoesNothing) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
    // PATH names just the temporary folder, which holds no xdg-open. There is no result to
    // compare: the test passes when the call returns.
    show_logs(dir_ / "server.log");
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tessaline::tray
