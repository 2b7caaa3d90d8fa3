/*
 * Exercises the switch from one installed version to another and back, for symlinks and for whole
 * folders, plus the tree copy and move that put a version in place. The tests work on real files
 * in temporary folders: a helper builds the starting state, a Switch describes the change, and
 * switch_forward or switch_back carries it out. Link targets and the text inside each folder then
 * tell which version ended where. make_tree and expect_tree do the same for copies, including
 * modes and links.
 */
#include "update/file_placement.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessaline::update {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// A folder holding one file whose text names the folder.
void make_version(const fs::path& folder, std::string_view text) {
    fs::create_directories(folder);
    // After a swap this text is the one sign of which folder landed where, so give each folder of
    // a test its own.
    write_file(folder / "tessaline-core", text);
}

// Reads the target stored in the link itself, without following it. A path that is no link throws
// and fails the test.
fs::path target_of(const fs::path& link) { return fs::read_symlink(link); }

// Links l0..l(n-1) in dir, each pointing at dir/old<i>, switching to dir/new<i>.
Switch three_links(const TempDir& dir, int n = 3) {
    Switch change;
    for (int i = 0; i < n; ++i) {
        auto name = std::to_string(i);
        fs::create_directories(dir / ("old" + name));
        fs::create_directories(dir / ("new" + name));
        fs::create_directory_symlink(dir / ("old" + name), dir / ("l" + name));
        // The order is link, from, to: for i = 1 the entry moves dir/l1 from dir/old1 to dir/new1.
        change.links.push_back({dir / ("l" + name), dir / ("old" + name), dir / ("new" + name)});
    }
    return change;
}

// A link whose folder is a regular file: re-pointing it always fails.
void make_unswitchable(const TempDir& dir, LinkSwitch& link) {
    // A path below a regular file fails with not_a_directory. The real link made earlier stays on
    // disk, but the Switch no longer names it.
    write_file(dir / "plain", "x");
    link.link = dir / "plain" / "current";
}

TEST(FilePlacement, AnEmptySwitchSucceedsBothWaysAndTouchesNothing) {
    TempDir dir;
    EXPECT_TRUE(switch_forward(Switch{}));
    EXPECT_TRUE(switch_back(Switch{}));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FilePlacement, LinksGoForwardInOrderAndBackToTheirFrom) {
    TempDir dir;
    auto change = three_links(dir);
    ASSERT_TRUE(switch_forward(change));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target_of(change.links[i].link), change.links[i].to);
    ASSERT_TRUE(switch_back(change));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target_of(change.links[i].link), change.links[i].from);
}

TEST(FilePlacement, AFailingLinkForwardLeavesTheEarlierSwitchedAndTheLaterUntouched) {
    TempDir dir;
    auto change = three_links(dir);
    // Breaking the middle entry leaves one good link on each side, which shows what happens before
    // and after the failure.
    make_unswitchable(dir, change.links[1]);
    auto result = switch_forward(change);
    ASSERT_FALSE(result);
    // Errors are compared by text, so the message must be the bare system one, with no path or
    // context added.
    EXPECT_EQ(result.error().message(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(target_of(change.links[0].link), change.links[0].to);
    // Forward stops at the failing link and does not undo l0. A caller that wants the old state
    // back has to call switch_back.
    EXPECT_EQ(target_of(change.links[2].link), change.links[2].from);
}

TEST(FilePlacement, BackTriesEveryLinkAndKeepsTheFirstError) {
    TempDir dir;
    auto change = three_links(dir);
    ASSERT_TRUE(switch_forward(change));
    // Broken after the forward switch, so l0 and l2 both point at their new folders when going
    // back starts.
    make_unswitchable(dir, change.links[1]);
    auto result = switch_back(change);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::make_error_code(std::errc::not_a_directory).message());
    // Both neighbours are restored, so in whichever direction the links are walked, the walk goes
    // on past the failure.
    EXPECT_EQ(target_of(change.links[0].link), change.links[0].from);
    EXPECT_EQ(target_of(change.links[2].link), change.links[2].from);
}

// Members are initialised in this order: swap builds its paths from dir, and change takes swap.
// Nothing exists on disk until a test creates the folders it needs.
struct Bundle {
    TempDir dir;
    BundleSwap swap{dir / "app", dir / "staging" / "app-2.1", dir / "old" / "deeper" / "app"};
    Switch change{{}, swap};
};

TEST(FilePlacement, ForwardReplacesAStalePreviousAndSwapsTheFolders) {
    Bundle b;
    make_version(b.swap.installed, "2.0");
    make_version(b.swap.staged, "2.1");
    make_version(b.swap.previous, "stale");
    // Merging into the old folder would overwrite tessaline-core and leave this file behind, so
    // its absence later shows that the stale folder went as a whole.
    write_file(b.swap.previous / "stale-only", "x");
    ASSERT_TRUE(switch_forward(b.change));
    EXPECT_EQ(read_file(b.swap.installed / "tessaline-core"), "2.1");
    EXPECT_EQ(read_file(b.swap.previous / "tessaline-core"), "2.0");
    EXPECT_FALSE(fs::exists(b.swap.previous / "stale-only"));
    EXPECT_FALSE(fs::exists(b.swap.staged));

    // Back returns 2.1 to staged instead of deleting it, so both versions survive a round trip.
    ASSERT_TRUE(switch_back(b.change));
    EXPECT_EQ(read_file(b.swap.installed / "tessaline-core"), "2.0");
    EXPECT_EQ(read_file(b.swap.staged / "tessaline-core"), "2.1");
    EXPECT_FALSE(fs::exists(b.swap.previous));
}

TEST(FilePlacement, ForwardMakesTheFolderOfPrevious) {
    Bundle b;
    make_version(b.swap.installed, "2.0");
    make_version(b.swap.staged, "2.1");
    // Neither old nor old/deeper exists yet, and a plain rename into a missing folder would fail.
    ASSERT_TRUE(switch_forward(b.change));
    EXPECT_EQ(read_file(b.swap.previous / "tessaline-core"), "2.0");
}

TEST(FilePlacement, BackWithoutPreviousSwitchesTheLinksAndLeavesTheBundle) {
    Bundle b;
    auto change = three_links(b.dir, 2);
    // The bundle is not set yet, so this moves the links alone. Adding it afterwards gives
    // switched links with no previous folder to return to.
    ASSERT_TRUE(switch_forward(change));
    change.bundle = b.swap;
    make_version(b.swap.installed, "2.1");
    auto result = switch_back(change);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    for (const auto& link : change.links) EXPECT_EQ(target_of(link.link), link.from);
    EXPECT_EQ(read_file(b.swap.installed / "tessaline-core"), "2.1");
    // With nothing to put in its place, the installed folder must not be moved away to staged.
    EXPECT_FALSE(fs::exists(b.swap.staged));

    // a failing link's error wins over the bundle's
    make_unswitchable(b.dir, change.links[0]);
    // Both parts fail now: the link with not_a_directory, the bundle with
    // no_such_file_or_directory. The first error is the one returned.
    result = switch_back(change);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(FilePlacement, BackWithoutInstalledMovesPreviousAndLeavesStaged) {
    Bundle b;
    make_version(b.swap.previous, "2.0");
    make_version(b.swap.staged, "2.1");
    // This is the state between the two moves of a forward swap: 2.0 is already in previous and
    // 2.1 still waits in staged.
    ASSERT_TRUE(switch_back(b.change));
    EXPECT_EQ(read_file(b.swap.installed / "tessaline-core"), "2.0");
    EXPECT_EQ(read_file(b.swap.staged / "tessaline-core"), "2.1");
    EXPECT_FALSE(fs::exists(b.swap.previous));
}

TEST(FilePlacement, BackReplacesAStaleStagedWithTheInstalledFolder) {
    Bundle b;
    make_version(b.swap.previous, "2.0");
    make_version(b.swap.installed, "2.1");
    make_version(b.swap.staged, "stale");
    // A folder cannot be renamed onto one that has content, so the stale staged folder must go
    // before 2.1 can return there.
    ASSERT_TRUE(switch_back(b.change));
    EXPECT_EQ(read_file(b.swap.installed / "tessaline-core"), "2.0");
    EXPECT_EQ(read_file(b.swap.staged / "tessaline-core"), "2.1");
}

// A tree with a nested folder, a program, a read-only folder and links to a
// file and to a folder.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "lib" / "deep");
    write_file(root / "tessaline-core", "core");
    fs::permissions(root / "tessaline-core", fs::perms(0755));
    write_file(root / "lib" / "deep" / "data", "data");
    fs::create_directories(root / "sealed");
    write_file(root / "sealed" / "inside", "sealed");
    // Set after the file inside is written, because a folder without write permission takes no new
    // entries from an ordinary user.
    fs::permissions(root / "sealed", fs::perms(0555));
    fs::create_symlink("tessaline-core", root / "core-link");
    fs::create_directory_symlink("lib", root / "lib-link");
    // The target does not exist, so a copy that followed links instead of recreating them would
    // fail here.
    fs::create_directory_symlink("/nonexistent/target", root / "dangling");
}

// Repeats the names, texts and modes that make_tree writes, so the two must be changed together.
void expect_tree(const fs::path& root) {
    EXPECT_EQ(read_file(root / "tessaline-core"), "core");
    EXPECT_EQ(fs::status(root / "tessaline-core").permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(root / "lib" / "deep" / "data"), "data");
    EXPECT_EQ(read_file(root / "sealed" / "inside"), "sealed");
    EXPECT_EQ(fs::status(root / "sealed").permissions(), fs::perms(0555));
    EXPECT_EQ(fs::read_symlink(root / "core-link"), "tessaline-core");
    EXPECT_EQ(fs::read_symlink(root / "lib-link"), "lib");
    EXPECT_EQ(fs::read_symlink(root / "dangling"), "/nonexistent/target");
}

TEST(FilePlacement, CopyTreeKeepsModesAndCopiesLinksAsLinks) {
    TempDir dir;
    make_tree(dir / "from");
    ASSERT_TRUE(copy_tree(dir / "from", dir / "to"));
    expect_tree(dir / "to");
    // Deleting a file needs write permission on its folder, so both trees are opened again before
    // dir goes out of scope.
    fs::permissions(dir / "from" / "sealed", fs::perms(0755));
    fs::permissions(dir / "to" / "sealed", fs::perms(0755));
}

TEST(FilePlacement, CopyTreeRefusesAnExistingTargetAndAMissingParent) {
    TempDir dir;
    make_version(dir / "from", "1");
    fs::create_directories(dir / "to");
    auto existing = copy_tree(dir / "from", dir / "to");
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().message(), std::make_error_code(std::errc::file_exists).message());
    // The refusal comes without a single file being copied into the existing folder.
    EXPECT_TRUE(fs::is_empty(dir / "to"));

    auto orphan = copy_tree(dir / "from", dir / "missing" / "to");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

std::error_code rename_fails_with(std::errc code) { return std::make_error_code(code); }

TEST(FilePlacement, OnlyACrossDeviceRenameFallsBackToTheCopy) {
    TempDir dir;
    make_version(dir / "from", "1");
    auto refused = move_into_place(dir / "from", dir / "2.1",
                                   [](const fs::path&, const fs::path&) { return rename_fails_with(std::errc::permission_denied); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::make_error_code(std::errc::permission_denied).message());
    EXPECT_TRUE(fs::exists(dir / "from"));
    EXPECT_FALSE(fs::exists(dir / "2.1"));
    EXPECT_FALSE(fs::exists(dir / "2.1.partial"));

    // Plays the remains of an interrupted copy. They must be cleared first, or stale-only would
    // travel into the finished folder.
    make_version(dir / "2.1.partial", "stale");
    write_file(dir / "2.1.partial" / "stale-only", "x");
    // This rename fails whenever it is called, so the success shows that the last step, from
    // 2.1.partial to 2.1, does not depend on it.
    auto moved = move_into_place(dir / "from", dir / "2.1",
                                 [](const fs::path&, const fs::path&) { return rename_fails_with(std::errc::cross_device_link); });
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(read_file(dir / "2.1" / "tessaline-core"), "1");
    EXPECT_FALSE(fs::exists(dir / "2.1" / "stale-only"));
    EXPECT_FALSE(fs::exists(dir / "2.1.partial"));
    EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(FilePlacement, ACrossDeviceMoveGoesThroughThePartialFolder) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDir memory("/dev/shm");
    TempDir disk;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(memory.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(disk.path().c_str(), &b), 0);
    // A rename fails as cross-device only between different file systems, so with equal device
    // numbers the copy would never be reached.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";

    make_tree(memory / "0.6.1");
    make_version(disk / "0.6.1.partial", "stale");
    ASSERT_TRUE(move_into_place(memory / "0.6.1", disk / "0.6.1"));
    expect_tree(disk / "0.6.1");
    EXPECT_FALSE(fs::exists(disk / "0.6.1.partial"));
    // The source contains the read-only sealed folder, so removing it has to cope with missing
    // write permission.
    EXPECT_FALSE(fs::exists(memory / "0.6.1"));
    fs::permissions(disk / "0.6.1" / "sealed", fs::perms(0755));
}

}  // namespace
}  // namespace tessaline::update
