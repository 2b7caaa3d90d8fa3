/*
 * Checks what the platform layer reports about the running program, its folders and its host.
 * Several tests change environment variables, which the whole process shares, so the profile
 * folder test puts HOME back for the test that expects the temporary home.
 */
#include "platform/folders.hpp"
#include "platform/host_name.hpp"
#include "platform/platform_name.hpp"
#include "platform/program_path.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tessaline::platform {
namespace {

TEST(Platform, RunningProgramPath) {
    auto exe = current_exe();
    ASSERT_TRUE(exe);
    // This is the name of the test binary, so renaming that build target breaks the test.
    EXPECT_EQ(exe->filename(), "tessaline_core_tests");
    EXPECT_TRUE(exe->is_absolute());
}

TEST(Platform, ProfileFolderFromHomeElseThePasswordDatabase) {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/tmp/elsewhere", 1);
    EXPECT_EQ(profile_dir(), std::filesystem::path("/tmp/elsewhere"));
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset, so the folder now has to come from this user's password
    // entry.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(profile_dir(), std::filesystem::path(entry->pw_dir));
    ::setenv("HOME", saved.c_str(), 1);
}

// The test programs' own entry gives each a temporary home, so what a server
// under test makes in the profile folder never reaches the real one.
TEST(Platform, TestProgramsRunInATemporaryHome) {
    const auto home = profile_dir();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(home->filename().string().starts_with("tessaline-test-")) << *home;
    EXPECT_TRUE(std::filesystem::is_directory(*home));
    // A value here could lead code that honours it past the temporary home.
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
}

TEST(Platform, ProgramDataFolder) {
    ::setenv("PROGRAMDATA", "/srv/data", 1);
    EXPECT_EQ(program_data_dir(), "/srv/data");
    ::unsetenv("PROGRAMDATA");
    EXPECT_EQ(program_data_dir(), "/var/lib");
}

TEST(Platform, HostNameAndPlatformTexts) {
    auto name = computer_host_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(platform_name(), "linux");
    EXPECT_TRUE(platform_target() == "linux-x64" || platform_target() == "linux-arm64");
}

}  // namespace
}  // namespace tessaline::platform
