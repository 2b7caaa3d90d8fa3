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
    auto text = login_entry_text(GetParam().program);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=" + GetParam().exec + "\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, LoginEntryText,
                         ::testing::Values(EntryCase{"Plain", "/opt/tessaline/tessaline-app", R"("/opt/tessaline/tessaline-app")"},
                                           EntryCase{"Space", "/home/a b/tessaline-app", R"("/home/a b/tessaline-app")"},
                                           EntryCase{"Quote", "/x/a\"b", R"("/x/a\\"b")"},
                                           EntryCase{"Backtick", "/x/a`b", R"("/x/a\\`b")"},
                                           EntryCase{"Dollar", "/x/$HOME", R"("/x/\\$HOME")"},
                                           EntryCase{"Backslash", "/x/a\\b", R"("/x/a\\\\b")"},
                                           EntryCase{"Percent", "/x/100%/app", R"("/x/100%%/app")"}),
                         [](const auto& info) { return info.param.name; });

TEST(LoginEntry, ControlCharacterIsRefused) {
    TempDir dir;
    for (const std::string program : {"/x/a\nExec=evil", "/x/a\tb", "/x/a\x7f"}) {
        EXPECT_FALSE(login_entry_text(program)) << program;
        auto set = set_login_item_at(dir / "autostart" / "tessaline.desktop", program, true);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(), "could not change the login item (22)");
    }
    EXPECT_FALSE(fs::exists(dir / "autostart" / "tessaline.desktop"));
}

TEST(LoginEntry, WritesTheStablePathOfAnInstall) {
    TempDir dir;
    const auto entry = dir / "autostart" / "tessaline.desktop";
    auto set = set_login_item_at(entry, "/opt/tessaline/versions/0.6.0/tessaline-app", true);
    ASSERT_TRUE(set) << set.error().chain();
    EXPECT_TRUE(*set);
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"/opt/tessaline/current/tessaline-app\"\n");
    EXPECT_TRUE(login_entry_present(read_file(entry)));

    auto off = set_login_item_at(entry, {}, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(entry));
    // Missing counts as done.
    auto again = set_login_item_at(entry, {}, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(LoginEntry, AParentThatIsAFileGivesItsErrno) {
    TempDir dir;
    std::ofstream(dir / "autostart") << "a file";
    auto set = set_login_item_at(dir / "autostart" / "tessaline.desktop", "/opt/tessaline-app", true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "could not change the login item (20)");
    auto off = set_login_item_at(dir / "autostart" / "tessaline.desktop", {}, false);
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
    auto set = set_login_item(true);
    ASSERT_TRUE(set) << set.error().chain();
    EXPECT_TRUE(login_item_enabled(english)->enabled);
    EXPECT_TRUE(read_file(dir_ / "autostart" / "tessaline.desktop").find("Exec=\"/") != std::string::npos);
    ASSERT_TRUE(set_login_item(false));
    EXPECT_FALSE(login_item_enabled(english)->enabled);
}

TEST_F(ConfigHome, ShowLogsRunsXdgOpenOnTheLogFolder) {
    // A recording xdg-open first on PATH.
    const auto bin = dir_ / "bin";
    fs::create_directories(bin);
    const auto record = dir_ / "record";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << ".tmp\nmv " << record.string()
               << ".tmp " << record.string() << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    show_logs(dir_ / "log folder" / "server.log");
    ::setenv("PATH", old_path.c_str(), 1);
    // No child of this process is left over, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // The opener is not waited for: wait here for its record.
    while (!fs::exists(record)) ::usleep(1000);
    EXPECT_EQ(read_file(record), "1|" + (dir_ / "log folder").string() + "|");
}

TEST_F(ConfigHome, ShowLogsWithoutXdgOpenDoesNothing) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
    show_logs(dir_ / "server.log");
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tessaline::tray
