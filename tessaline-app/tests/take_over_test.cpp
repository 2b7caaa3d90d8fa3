/*
 * Checks how the files of an earlier install are copied from a profile folder to the data folder.
 * The outcome holds either the source paths copied or an error, and log_take_over turns it into
 * log records. Copies are made in a fixed order, .cncrc first, and stop at the first failure. A
 * .cncrc in the data folder marks the work as done, so a later call copies nothing.
 */
#include "tray/take_over.hpp"

#include "tray_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tessaline/testing/temp_dir.hpp>

#include <fstream>
#include <set>
#include <string>

namespace tessaline::tray {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempDir;
using tessaline::testing::read_file;

struct TakeOverCase {
    std::string name;
    std::set<std::string> profile;  // files in the profile folder
    std::set<std::string> data;     // files already in the data folder
    std::vector<std::string> copied;
};

class TakeOver : public ::testing::TestWithParam<TakeOverCase> {};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST_P(TakeOver, CopiesOnceInOrder) {
    TempDir dir;
    const auto profile = dir / "home";
    // Left unmade unless the case puts a file in it, so in the other cases that copy, the
    // take-over has to create it along with its parent.
    const auto data = dir / "programdata" / "Tessaline";
    fs::create_directories(profile);
    // The text names the folder and the file it came from, so the checks below can tell a copied
    // file from one that was there before.
    for (const auto& name : GetParam().profile) write(profile / name, "profile " + name);
    for (const auto& name : GetParam().data) write(data / name, "data " + name);

    const auto outcome = take_over_earlier_install(profile, data);
    ASSERT_TRUE(std::holds_alternative<std::vector<fs::path>>(outcome));
    std::vector<fs::path> expected;
    for (const auto& name : GetParam().copied) expected.push_back(profile / name);
    EXPECT_EQ(std::get<std::vector<fs::path>>(outcome), expected);
    for (const auto& name : GetParam().copied) EXPECT_EQ(read_file(data / name), "profile " + name);
    for (const auto& name : GetParam().data) {
        // A file that was in the data folder and is not in the copied list must keep its old text.
        if (!std::count(GetParam().copied.begin(), GetParam().copied.end(), name)) {
            EXPECT_EQ(read_file(data / name), "data " + name);
        }
    }
    // A second start copies nothing more.
    if (!expected.empty()) {
        EXPECT_TRUE(std::get<std::vector<fs::path>>(take_over_earlier_install(profile, data)).empty());
    }
}

// A set sorts its names, which puts the certificate before tessaline-core.json, so the order
// expected in copied cannot come from here; it has to come from the copying code.
const std::set<std::string> kAll{".cncrc", "tessaline-core.json", "tessaline-config.json", "tessaline-cert.pem",
                                 "tessaline-key.pem"};

// A take-over needs .cncrc in the profile and none in the data folder; the first two cases each
// break one of these conditions and copy nothing. Once it goes ahead, a state file already in the
// data folder is replaced, names absent from the profile are passed over, and a file outside the
// five, such as other.json, is left behind.
INSTANTIATE_TEST_SUITE_P(
    Folders, TakeOver,
    ::testing::Values(
        TakeOverCase{"DataHoldsCncrc", kAll, {".cncrc"}, {}},
        TakeOverCase{"ProfileWithoutCncrc", {"tessaline-core.json"}, {}, {}},
        TakeOverCase{"OnlyCncrc", {".cncrc"}, {}, {".cncrc"}},
        TakeOverCase{"ReplacesAStateFile", {".cncrc", "tessaline-core.json"}, {"tessaline-core.json"},
                     {".cncrc", "tessaline-core.json"}},
        TakeOverCase{"AllFive", kAll, {}, {".cncrc", "tessaline-core.json", "tessaline-config.json", "tessaline-cert.pem",
                                           "tessaline-key.pem"}},
        TakeOverCase{"SkipsMissingNames", {".cncrc", "tessaline-key.pem", "other.json"}, {}, {".cncrc", "tessaline-key.pem"}}),
    [](const auto& info) { return info.param.name; });

TEST(TakeOverCopy, KeepsTheModeBits) {
    TempDir dir;
    // Needed although the test is about the key: without .cncrc in the profile nothing would be
    // copied.
    write(dir / "home" / ".cncrc", "{}");
    write(dir / "home" / "tessaline-key.pem", "key");
    fs::permissions(dir / "home" / "tessaline-key.pem", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    write(dir / "data" / "tessaline-key.pem", "old key");
    // Wider than the source's mode, so an overwrite that kept the destination's mode would leave
    // the key readable by everyone and fail below.
    fs::permissions(dir / "data" / "tessaline-key.pem", fs::perms::all, fs::perm_options::replace);
    take_over_earlier_install(dir / "home", dir / "data");
    EXPECT_EQ(fs::status(dir / "data" / "tessaline-key.pem").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(dir / "data" / "tessaline-key.pem"), "key");
}

TEST(TakeOverCopy, TheFirstFailingCopyStops) {
    TempDir dir;
    const auto profile = dir / "home";
    const auto data = dir / "data";
    write(profile / ".cncrc", "{}");
    write(profile / "tessaline-core.json", "state");
    write(profile / "tessaline-config.json", "config");
    write(profile / "tessaline-cert.pem", "cert");
    // The third copy cannot be made: its destination is a folder.
    fs::create_directories(data / "tessaline-config.json");
    const auto outcome = take_over_earlier_install(profile, data);
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    // Nothing is rolled back: the two copies made before the failure stay, and the certificate,
    // fourth in the order, is not tried.
    EXPECT_EQ(read_file(data / ".cncrc"), "{}");
    EXPECT_EQ(read_file(data / "tessaline-core.json"), "state");
    EXPECT_FALSE(fs::exists(data / "tessaline-cert.pem"));

    log_take_over(outcome);
    const auto records = testing::log_records_of("tessaline_core::paths");
    ASSERT_FALSE(records.empty());
    // Only the last record is compared, so records left by earlier take-overs do not matter.
    EXPECT_EQ(records.back(), "WARN tessaline_core::paths: could not take over the earlier install: " +
                                  std::get<Error>(outcome).message());
    // The next start does nothing more: the data folder now holds .cncrc.
    EXPECT_TRUE(std::get<std::vector<fs::path>>(take_over_earlier_install(profile, data)).empty());
}

TEST(TakeOverCopy, LogsEachCopiedPath) {
    TempDir dir;
    write(dir / "home" / ".cncrc", "{}");
    log_take_over(take_over_earlier_install(dir / "home", dir / "data"));
    const auto records = testing::log_records_of("tessaline_core::paths");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(),
              "INFO tessaline_core::paths: took over " + (dir / "home" / ".cncrc").string() + " from the earlier install");
}

TEST(TakeOverCopy, TheServiceInstallRefusesALinkAtTheDestination) {
    TempDir dir;
    write(dir / "home" / ".cncrc", "{}");
    write(dir / "home" / "tessaline-core.json", "state");
    fs::create_directories(dir / "data");
    // The link's target does not exist, so a copy that followed the link would create it; the last
    // check rules that out.
    fs::create_symlink(dir / "elsewhere", dir / "data" / "tessaline-core.json");
    auto taken = take_over_for_service_install(dir / "home", dir / "data");
    ASSERT_FALSE(taken);
    // The message names the source file, not the link. The .cncrc copied before it stays in place,
    // as after any failed copy.
    EXPECT_EQ(taken.error().message(), "copying " + (dir / "home" / "tessaline-core.json").string());
    EXPECT_EQ(read_file(dir / "data" / ".cncrc"), "{}");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tessaline::tray
