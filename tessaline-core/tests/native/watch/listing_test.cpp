/*
 * Checks the JSON that list_watch_folder builds for a watch folder, and the time texts that
 * file_time_json makes. The tests that need files run on a WatchTree built anew for each test: a
 * path goes in, a listing comes back, and names_of or entry_named picks out the part to compare.
 * One table settles which names appear, a second the type and size of single entries. The
 * remaining tests cover member order, times before 1970, an unset or vanished folder, and the
 * limits of the millisecond conversion.
 */
#include "native/watch/listing.hpp"

#include "tests/native/watch/watch_tree.hpp"
#include "time_text.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/writer.hpp>

#include <limits>
#include <vector>

namespace tessaline::native {
namespace {

using namespace std::string_literals;
using Names = std::vector<std::string>;

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// content. Expects a "files" array whose entries have a text as "name".
Names names_of(const json::Value& listing) {
    Names names;
    for (const auto& entry : listing.find("files")->as_array()) names.push_back(entry.find("name")->as_string());
    return names;
}

// The result refers into the listing, which must outlive it. An unknown name marks the test as
// failed without ending it, and the caller gets a null value.
const json::Value& entry_named(const json::Value& listing, std::string_view name) {
    for (const auto& entry : listing.find("files")->as_array())
        if (entry.find("name")->as_string() == name) return entry;
    // Static, so that the reference stays valid after the return.
    static const json::Value none;
    ADD_FAILURE() << "no entry " << name;
    return none;
}

// Byte order puts capitals before small letters, hence "Zeta" before "alpha". The tree also holds
// .gitkeep, dangling and loop, which the listing leaves out, while links that lead outside keep
// their place. The byte 0xFF in a file's name is no UTF-8 and appears as U+FFFD, the bytes EF BF
// BD.
const Names kTop = {"A",           "Zeta",        "alpha",    "b.nc",         "fifo",
                    "link_abs_in", "link_back_in", "link_dir_in", "link_dir_out", "link_in",
                    "link_out",    "link_out_abs", "old.nc",   "\xEF\xBF\xBD.nc"};
const Names kA = {"inner.nc", "link_up_in", "link_up_out"};

struct PathCase {
    const char* label;
    std::string path;
    Names names;
};

class ListWatchFolder : public ::testing::TestWithParam<PathCase> {
protected:
    testing::WatchTree tree;
};

TEST_P(ListWatchFolder, ListsOnlyInsideTheFolder) {
    const json::Value listing = list_watch_folder(tree.folder(), GetParam().path);
    EXPECT_EQ(*listing.find("path"), json::Value(GetParam().path));
    EXPECT_EQ(*listing.find("configured"), json::Value(true));
    EXPECT_EQ(names_of(listing), GetParam().names);
}

// "A/.." returns to the top and lists it, while "A/../.." climbs one level above it and lists
// nothing. The s suffix keeps the NUL in "A\0"; a plain literal would end at "A", which names a
// real folder. The labels become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ListWatchFolder,
    ::testing::Values(PathCase{"the_folder", "", kTop},
                      PathCase{"a_slash", "/", kTop},
                      PathCase{"a_folder", "A", kA},
                      PathCase{"backslashes", "\\A\\", kA},
                      PathCase{"up_and_back", "A/..", kTop},
                      PathCase{"a_link_inside", "link_dir_in", kA},
                      PathCase{"dotdot_lists_nothing", "..", {}},
                      PathCase{"past_the_folder", "A/../..", {}},
                      PathCase{"a_link_out", "link_dir_out", {}},
                      PathCase{"a_drive", "C:A", {}},
                      PathCase{"a_nul", "A\0"s, {}},
                      PathCase{"a_file", "b.nc", {}},
                      PathCase{"a_fifo", "fifo", {}},
                      PathCase{"a_loop", "loop", {}},
                      PathCase{"missing", "missing", {}}),
    [](const auto& info) { return std::string(info.param.label); });

struct EntryCase {
    const char* label;
    std::string folder;
    std::string name;
    std::string type;
    std::optional<std::uint64_t> size;  // none: a folder's, which its file system decides
};

class ListedEntry : public ::testing::TestWithParam<EntryCase> {
protected:
    testing::WatchTree tree;
};

// A link that stays inside shows what it leads to; one that leads out shows
// itself, never what lies outside: its size is that of its own text.
TEST_P(ListedEntry, HasTheTypeAndSizeOfWhatItMayShow) {
    const json::Value listing = list_watch_folder(tree.folder(), GetParam().folder);
    const json::Value& entry = entry_named(listing, GetParam().name);
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(*entry.find("type"), json::Value(GetParam().type));
    // The size must be a number even where the table leaves its value open.
    ASSERT_TRUE(entry.find("size")->as_u64());
    if (GetParam().size) {
        EXPECT_EQ(entry.find("size")->as_u64(), GetParam().size);
    }
}

// The text "../secret.nc" has 12 characters; sizeof also counts the closing NUL, hence the minus
// 1. link_up_out points to link_out, which lies inside but leads out, so the whole chain counts as
// leading out and the size is the 11 characters of "../link_out".
INSTANTIATE_TEST_SUITE_P(
    Table, ListedEntry,
    ::testing::Values(EntryCase{"folder", "", "A", "d", std::nullopt},
                      EntryCase{"file", "", "b.nc", "f", 3},
                      EntryCase{"fifo", "", "fifo", "", 0},
                      EntryCase{"link_in", "", "link_in", "f", 3},
                      EntryCase{"absolute_link_in", "", "link_abs_in", "f", 3},
                      EntryCase{"link_out_and_back_in", "", "link_back_in", "f", 3},
                      EntryCase{"link_up_from_a_subfolder", "A", "link_up_in", "f", 3},
                      EntryCase{"folder_link_in", "", "link_dir_in", "d", std::nullopt},
                      EntryCase{"link_out", "", "link_out", "", sizeof "../secret.nc" - 1},
                      EntryCase{"folder_link_out", "", "link_dir_out", "", sizeof "../outside" - 1},
                      EntryCase{"chained_link_out", "A", "link_up_out", "", sizeof "../link_out" - 1},
                      EntryCase{"non_utf8_name", "", "\xEF\xBF\xBD.nc", "f", sizeof "not utf-8" - 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ListWatchFolderEntries, CarryTheirMembersInNameOrderAndTimesAsText) {
    testing::WatchTree tree;
    const json::Value listing = list_watch_folder(tree.folder(), "");
    const json::Value& entry = entry_named(listing, "b.nc");
    Names members;
    for (const auto& [name, value] : entry.as_object()) members.push_back(name);
    // The order is part of the expectation: iterating over the entry must give its members sorted
    // by name.
    EXPECT_EQ(members, (Names{"atime", "ctime", "mtime", "name", "size", "type"}));
    for (const char* time : {"atime", "mtime"}) {
        ASSERT_TRUE(entry.find(time)->is_string()) << time;
        EXPECT_TRUE(parse_timestamp_ms(entry.find(time)->as_string())) << time;
    }
    // The creation time, where the file system keeps one.
    const json::Value& created = *entry.find("ctime");
    EXPECT_TRUE(created.is_null() || parse_timestamp_ms(created.as_string()));
}

TEST(ListWatchFolderEntries, TimesBefore1970AreNull) {
    testing::WatchTree tree;
    const json::Value listing = list_watch_folder(tree.folder(), "");
    const json::Value& entry = entry_named(listing, "old.nc");
    // The tree sets the access and write times of old.nc with utimensat, which cannot set a
    // creation time, so "ctime" is not checked here.
    EXPECT_TRUE(entry.find("atime")->is_null());
    EXPECT_TRUE(entry.find("mtime")->is_null());
}

TEST(ListWatchFolderWithoutFolder, SaysSoAndListsNothing) {
    EXPECT_EQ(json::write_value(list_watch_folder(std::nullopt, "sub")),
              R"({"configured":false,"files":[],"path":"sub"})");
}

TEST(ListWatchFolderOfAVanishedFolder, ListsNothing) {
    std::filesystem::path gone;
    {
        // The folder lasts only as long as this inner block; gone keeps a copy of its path for the
        // call below.
        testing::TempDir dir;
        gone = dir.path();
    }
    EXPECT_EQ(json::write_value(list_watch_folder(gone, "")), R"({"configured":true,"files":[],"path":""})");
}

struct TimeCase {
    const char* label;
    std::optional<FileTime> time;
    json::Value json;
};

class FileTimeJson : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FileTimeJson, WritesMillisecondsOrNull) { EXPECT_EQ(file_time_json(GetParam().time), GetParam().json); }

// Nanoseconds are cut, not rounded: 250'999'999 gives .250, not .251. The pair -1 and 999'999'999
// lies one nanosecond before the epoch and must still give null instead of being cut to zero. The
// largest seconds times 1000 would not fit 64 bits, so the expected text is that of the largest
// millisecond count.
INSTANTIATE_TEST_SUITE_P(
    Table, FileTimeJson,
    ::testing::Values(TimeCase{"none", std::nullopt, nullptr},
                      TimeCase{"epoch", FileTime{0, 0}, "1970-01-01T00:00:00.000Z"},
                      TimeCase{"fraction_truncated", FileTime{1714552200, 250'999'999}, "2024-05-01T08:30:00.250Z"},
                      TimeCase{"just_before_1970", FileTime{-1, 999'999'999}, nullptr},
                      TimeCase{"in_1969", FileTime{testing::WatchTree::kBefore1970, 0}, nullptr},
                      // Far beyond the time text's years; no overflow on the way.
                      TimeCase{"largest", FileTime{std::numeric_limits<std::int64_t>::max(), 999'999'999},
                               format_timestamp_ms(std::numeric_limits<std::int64_t>::max())}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessaline::native
