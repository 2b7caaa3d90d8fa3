/*
 * The tests write a settings file into a temporary directory, load it and compare the result with
 * a whole UpdateSettings, or go the other way and save first. A missing file and an unreadable one
 * both give the defaults, but just the unreadable one is expected to log a warning. Times of day
 * are held as minutes since midnight, and the failure list is tested both in memory and through
 * the file that record_update_failure writes.
 */
#include "update/settings.hpp"

#include "tests/job/store_testing.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessaline::update {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

struct TimeCase {
    const char* name;
    const char* text;
    int minutes;  // -1: refused
};
class TimeOfDay : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeOfDay, ReadsHoursAndMinutes) {
    auto read = parse_time_of_day(GetParam().text);
    // A refusal must quote the text as given, even when it is empty.
    if (GetParam().minutes < 0) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), fmt::format("{} is not a time of day (HH:MM)", GetParam().text));
    } else {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, GetParam().minutes);
    }
}

// The accepted texts have five bytes with the colon third: 23:59 is 23 * 60 + 59 = 1439. A plus
// sign may take the place of the first hour digit, so +7:05 gives 425, while a minus or a blank
// there is refused. 070:5 also has five bytes but its colon is fourth.
INSTANTIATE_TEST_SUITE_P(
    Settings, TimeOfDay,
    ::testing::Values(TimeCase{"midnight", "00:00", 0}, TimeCase{"last_minute", "23:59", 1439},
                      TimeCase{"plus_digit", "+7:05", 425}, TimeCase{"four_bytes", "7:30", -1},
                      TimeCase{"one_minute_digit", "07:5", -1}, TimeCase{"hour_24", "24:00", -1},
                      TimeCase{"minute_60", "10:60", -1}, TimeCase{"colon_elsewhere", "070:5", -1},
                      TimeCase{"minus", "-1:00", -1}, TimeCase{"blank", " 7:00", -1}, TimeCase{"empty", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, FormatsTimesOfDay) {
    EXPECT_EQ(format_time_of_day(120), "02:00");
    EXPECT_EQ(format_time_of_day(0), "00:00");
    EXPECT_EQ(format_time_of_day(1439), "23:59");
}

TEST(Settings, MissingFileGivesTheDefaultsAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(load_update_settings(dir / "tessaline-update.json"), UpdateSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "tessaline-update.json"));
    // This pins the written form: two-space indent, no final newline, and no keys for a last
    // check, failures or an install marker that are not set.
    EXPECT_EQ(update_settings_json(UpdateSettings{}),
              "{\n  \"channel\": \"stable\",\n  \"policy\": \"ask\",\n  \"window\": {\n    \"start\": \"02:00\",\n"
              "    \"end\": \"05:00\"\n  },\n  \"quiet_minutes\": 10\n}");
}

TEST(Settings, ReadsBothFormsOfWordsWindowAndFailures) {
    TempDir dir;
    auto path = dir / "tessaline-update.json";
    // A word may also be written as an object with one null member, and the window and each
    // failure as arrays in field order. A null last_check or installing counts as absent, and the
    // unknown key is ignored.
    write_file(path, R"({"channel": {"beta": null}, "policy": "off", "window": ["22:00", "06:00"], "quiet_minutes": 0,
        "last_check": null, "failed": [["0.6.1", "bad", "2026-01-01T00:00:00.000Z"]], "installing": null, "other": [1]})");
    auto settings = load_update_settings(path);
    EXPECT_EQ(settings.channel, Channel::Beta);
    EXPECT_EQ(settings.policy, Policy::Off);
    // The window runs past midnight: 22:00 is 1320 and 06:00 is 360, so a start later than the end
    // is valid.
    EXPECT_EQ(settings.window, (InstallWindow{1320, 360}));
    EXPECT_EQ(settings.quiet_minutes, 0u);
    EXPECT_EQ(settings.failed, (std::vector<Failure>{{"0.6.1", "bad", "2026-01-01T00:00:00.000Z"}}));
    // The comma operator rewrites the file before its path is passed on, so this load sees the
    // empty object.
    EXPECT_EQ(load_update_settings((write_file(path, "{}"), path)), UpdateSettings{});
    // A top-level array is read by position, channel then policy, and the fields it does not reach
    // keep their defaults.
    write_file(path, R"(["beta", "auto"])");
    EXPECT_EQ(load_update_settings(path).policy, Policy::Auto);
}

struct UnreadableCase {
    const char* name;
    const char* text;
    const char* fault;  // a part of the warning's text
};
class UnreadableSettings : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSettings, GiveEveryDefaultWithAWarning) {
    TempDir dir;
    auto path = dir / "tessaline-update.json";
    write_file(path, GetParam().text);
    // The capture has to exist before the load, or the warning would be missed.
    tessaline::testing::LogCapture log("tessaline_core::update::settings");
    // One bad field discards the whole file: in the empty_window case the valid policy auto is
    // dropped along with the window.
    EXPECT_EQ(load_update_settings(path), UpdateSettings{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("WARN {} is unreadable, using the default update settings: ", path.string())))
        << lines[0];
    EXPECT_NE(lines[0].find(GetParam().fault), std::string::npos) << lines[0];
    // Loading must leave the unreadable file as it was, so that the user can still repair it.
    EXPECT_EQ(read_file(path), GetParam().text);
}

// The value 4294967296 is 2^32, one past what 32 bits hold, and has to be refused rather than wrap
// to 0. A repeated key is refused even when both values agree, and so is text after a complete
// object.
INSTANTIATE_TEST_SUITE_P(
    Settings, UnreadableSettings,
    ::testing::Values(
        UnreadableCase{"empty_window", R"({"policy": "auto", "window": {"start": "03:00", "end": "03:00"}})",
                       "the window must not be empty"},
        UnreadableCase{"bad_time", R"({"window": {"start": "7:30", "end": "08:00"}})", "7:30 is not a time of day (HH:MM)"},
        UnreadableCase{"window_end_missing", R"({"window": {"start": "07:30"}})", "missing field `end`"},
        UnreadableCase{"capital_channel", R"({"channel": "Stable"})", "Stable"},
        UnreadableCase{"capital_policy", R"({"policy": "Auto"})", "Auto"},
        UnreadableCase{"negative_quiet", R"({"quiet_minutes": -1})", "line 1"},
        UnreadableCase{"fraction_quiet", R"({"quiet_minutes": 1.5})", "line 1"},
        UnreadableCase{"quiet_past_32_bits", R"({"quiet_minutes": 4294967296})", "line 1"},
        UnreadableCase{"failure_without_at", R"({"failed": [{"version": "1.0.0", "reason": "x"}]})", "missing field `at`"},
        UnreadableCase{"null_failed", R"({"failed": null})", "line 1"},
        UnreadableCase{"twice", R"({"policy": "off", "policy": "off"})", "duplicate field `policy`"},
        UnreadableCase{"trailing", R"({} x)", "trailing characters"}, UnreadableCase{"not_json", "nope", "line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, SavedSettingsReadBack) {
    TempDir dir;
    auto path = dir / "tessaline-update.json";
    // The quotes inside the failure's reason check that strings are escaped on the way out.
    UpdateSettings settings{Channel::Beta, Policy::Auto, {1320, 360}, 3, "2026-01-01T00:00:00.000Z",
                            {{"0.6.1", "bad \"x\"", "2026-01-01T00:00:00.000Z"}}, InstallingMarker{"0.6.0", "0.6.1"}};
    ASSERT_TRUE(save_update_settings(path, settings));
    EXPECT_EQ(load_update_settings(path), settings);
    // The search starts at the last byte, so it finds a final newline but not those inside the
    // indented text.
    EXPECT_EQ(read_file(path).find('\n', read_file(path).size() - 1), std::string::npos);
}

TEST(Settings, FailureListKeepsOneRecordPerVersionAndTheLastTen) {
    UpdateSettings settings;
    // Eleven versions go in, so the oldest, 0.7.0, drops out and 0.7.1 becomes the front.
    for (int i = 0; i < 11; ++i) add_failure(settings, fmt::format("0.7.{}", i), "r", "t");
    ASSERT_EQ(settings.failed.size(), 10u);
    EXPECT_EQ(settings.failed.front().version, "0.7.1");
    // The earlier record of 0.7.3 is replaced by one at the back. The length stays ten, so
    // repeating a version pushes no other one out.
    add_failure(settings, "0.7.3", "again", "t2");
    ASSERT_EQ(settings.failed.size(), 10u);
    EXPECT_EQ(settings.failed.back(), (Failure{"0.7.3", "again", "t2"}));
    EXPECT_EQ(std::count_if(settings.failed.begin(), settings.failed.end(), [](auto& f) { return f.version == "0.7.3"; }), 1);
}

TEST(Settings, RecordUpdateFailureAndTheInstallsCopy) {
    TempDir dir;
    EXPECT_TRUE(load_install_update_settings(dir.path()).empty());
    // The update directory does not exist yet, so recording a failure has to create it. The
    // install's copy is looked up at this same path below the data directory.
    auto path = dir / "update" / "tessaline-update.json";
    ASSERT_TRUE(record_update_failure(path, "0.7.0", "no", "t"));
    ASSERT_TRUE(record_update_failure(path, "0.7.1", "no", "t"));
    EXPECT_EQ(load_install_update_settings(dir.path()).back().version, "0.7.1");
}

TEST(Settings, WordsOfChanges) {
    // The words are case-sensitive, as they are in the file.
    EXPECT_EQ(parse_policy("Auto").error(), "unknown policy Auto");
    EXPECT_EQ(parse_channel("nightly").error(), "unknown channel nightly");
    EXPECT_EQ(parse_policy("off").value(), Policy::Off);
}

}  // namespace
}  // namespace tessaline::update
