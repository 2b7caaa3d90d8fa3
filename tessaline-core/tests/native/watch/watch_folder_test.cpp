/*
 * Covers two separate steps: turning a requested name into a path inside the watch folder, and
 * choosing that folder at startup. Names are worked out from their text alone by
 * relative_in_watch_folder, and resolve_in_watch_folder joins the result to the folder.
 * resolve_watch_folder takes the option first, then watchDirectory of the configuration, then a
 * Tessaline folder below a base path, which is the only one it creates. These tests use temporary
 * folders and captured log lines.
 */
#include "native/watch/watch_folder.hpp"

#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <cstdlib>

namespace tessaline::native {
namespace {

using namespace std::string_literals;

struct NameCase {
    const char* label;
    std::string name;
    std::optional<std::string> relative;  // none: refused
};

class RelativeInWatchFolder : public ::testing::TestWithParam<NameCase> {};

TEST_P(RelativeInWatchFolder, ReadsTheNameLexically) {
    EXPECT_EQ(relative_in_watch_folder(GetParam().name), GetParam().relative);
}

// Depth is followed part by part: "jobs/../../watch/a.nc" goes to 1, 0, then below 0 and is
// refused there, even though later parts might lead back. A letter and a colon at the start of any
// part count as a drive, so "jobs/D:a.nc" is refused, while "1:a.nc" and "ab:c.nc" are plain
// names. Without the s suffix "\0" would be an empty text, which means the folder itself.
INSTANTIATE_TEST_SUITE_P(
    Table, RelativeInWatchFolder,
    ::testing::Values(
        NameCase{"empty_is_the_folder", "", ""},
        NameCase{"separators_only", "/\\/", ""},
        NameCase{"dots_only", "./.", ""},
        NameCase{"plain", "a.nc", "a.nc"},
        NameCase{"leading_slash", "/jobs/a.nc", "jobs/a.nc"},
        NameCase{"backslashes", "\\jobs\\a.nc", "jobs/a.nc"},
        NameCase{"mixed_separators", "jobs\\deep/a.nc", "jobs/deep/a.nc"},
        NameCase{"doubled_separator", "jobs//a.nc", "jobs/a.nc"},
        NameCase{"dot_skipped", "./a.nc", "a.nc"},
        NameCase{"dotdot_inside", "jobs/../a.nc", "a.nc"},
        NameCase{"dotdot_back_to_folder", "jobs/..", ""},
        NameCase{"three_dots_are_a_name", "...", "..."},
        NameCase{"dotted_name", "..a.nc", "..a.nc"},
        NameCase{"dotdot_alone_refused_not_clamped", "..", std::nullopt},
        NameCase{"dotdot_first", "../a.nc", std::nullopt},
        NameCase{"dotdot_after_separator", "\\..\\a.nc", std::nullopt},
        NameCase{"dotdot_past_the_folder", "jobs/../../a.nc", std::nullopt},
        NameCase{"dotdot_past_then_back", "jobs/../../watch/a.nc", std::nullopt},
        NameCase{"drive_relative", "C:a.nc", std::nullopt},
        NameCase{"drive_alone", "C:", std::nullopt},
        NameCase{"drive_rooted", "c:\\a.nc", std::nullopt},
        NameCase{"drive_after_a_folder", "jobs/D:a.nc", std::nullopt},
        NameCase{"digit_colon_is_a_name", "1:a.nc", "1:a.nc"},
        NameCase{"colon_later_is_a_name", "ab:c.nc", "ab:c.nc"},
        NameCase{"nul_refused", "a.nc\0.txt"s, std::nullopt},
        NameCase{"nul_alone_refused", "\0"s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResolveInWatchFolder, JoinsTheFolderOrRefuses) {
    const std::filesystem::path folder = "/srv/gcode";
    // Joining an empty path with the / operator would add a trailing separator, and the result
    // would compare unequal to folder.
    EXPECT_EQ(resolve_in_watch_folder(folder, ""), folder);
    EXPECT_EQ(resolve_in_watch_folder(folder, "\\jobs\\a.nc"), folder / "jobs/a.nc");
    EXPECT_EQ(resolve_in_watch_folder(folder, ".."), std::nullopt);
}

json::Value cncrc_with(json::Value watch_directory) {
    json::Object config;
    config.emplace("watchDirectory", std::move(watch_directory));
    return config;
}

// Looks for a whole line, level included. The lines are held in a local variable so that the
// iterators being compared stay valid.
bool logged(const testing::LogCapture& log, std::string_view line) {
    auto lines = log.lines();
    return std::ranges::find(lines, line) != lines.end();
}

TEST(ResolveWatchFolder, TheOptionWinsAndMustExist) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "option");
    std::filesystem::create_directory(dir / "configured");
    // Must exist before the calls whose lines it is to catch.
    testing::LogCapture log("tessaline_core::watch");
    EXPECT_EQ(resolve_watch_folder(dir / "option", cncrc_with((dir / "configured").string()), dir.path()),
              dir / "option");
    EXPECT_TRUE(logged(log, "INFO serving G-code files from " + (dir / "option").string()));

    // A missing option gives no folder at all: neither the named folder nor the default Tessaline
    // is created in its place.
    EXPECT_EQ(resolve_watch_folder(dir / "missing", std::nullopt, dir.path()), std::nullopt);
    EXPECT_TRUE(logged(log, "ERROR the watch folder " + (dir / "missing").string() + " does not exist"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Tessaline"));
}

TEST(ResolveWatchFolder, TheConfigurationNamesAFolderWhenTheOptionDoesNot) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "configured");
    EXPECT_EQ(resolve_watch_folder(std::nullopt, cncrc_with((dir / "configured").string()), dir.path()),
              dir / "configured");
    // The path exists but is no folder, so the result is none and not the default.
    testing::write_file(dir / "a-file", "x");
    EXPECT_EQ(resolve_watch_folder(std::nullopt, cncrc_with((dir / "a-file").string()), dir.path()), std::nullopt);
}

TEST(ResolveWatchFolder, TheDefaultIsCreatedWithItsParents) {
    testing::TempDir dir;
    // Neither home nor user exists yet. The first round creates the whole chain, and the later
    // ones must accept the folder they find.
    const auto base = dir / "home/user";
    // An empty text, another kind of value or another kind of document names no folder.
    for (const auto& cncrc : {std::optional(cncrc_with("")), std::optional(cncrc_with(7)),
                              std::optional<json::Value>(json::Array{}), std::optional<json::Value>()}) {
        EXPECT_EQ(resolve_watch_folder(std::nullopt, cncrc, base), base / "Tessaline");
        EXPECT_TRUE(std::filesystem::is_directory(base / "Tessaline"));
    }
}

TEST(ResolveWatchFolder, ADefaultThatCannotBeCreatedGivesNone) {
    testing::TempDir dir;
    // A plain file takes the place of the parent folder, so creating anything below it has to
    // fail.
    testing::write_file(dir / "home", "a file where the profile should be");
    testing::LogCapture log("tessaline_core::watch");
    EXPECT_EQ(resolve_watch_folder(std::nullopt, std::nullopt, dir / "home"), std::nullopt);
    auto lines = log.lines();
    // Ends the test unless there is exactly one line, since lines[0] is read next. Only its
    // beginning is compared, as the reason after the colon comes from the system.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ERROR could not create the watch folder " + (dir / "home/Tessaline").string() + ": "))
        << lines[0];
}

TEST(WatchFolderBase, IsTheProfileFolder) {
    const char* home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards home
    // only tells whether the variable was set, so that it is either restored or removed again for
    // later tests.
    const std::string saved = home ? home : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(watch_folder_base(), "/home/someone");
    if (home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tessaline::native
