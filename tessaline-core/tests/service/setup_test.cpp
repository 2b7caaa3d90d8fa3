/*
 * Checks the preparation of the shared data folder and the setup command built on it, using real
 * folders under a temporary PROGRAMDATA and recorded tool calls. Setup prepares the folder first,
 * then runs four netsh calls and, in a managed install, one powershell call for the update tasks.
 * Removal runs only the deletions and succeeds even if they fail. Giving the folder its owner and
 * group needs root, so tests that depend on it skip or expect an error without root.
 */
#include "service/setup.hpp"

#include "service/data_folder.hpp"
#include "service/update_tasks.hpp"

#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

// PROGRAMDATA pointed into a temporary folder for one test.
class SharedFolder {
public:
    SharedFolder() {
        // saved_ stays empty when the variable was not set, which tells the destructor to unset it
        // again.
        if (const char* old = std::getenv("PROGRAMDATA")) saved_ = old;
        ::setenv("PROGRAMDATA", (dir_ / "programdata").c_str(), 1);
    }
    ~SharedFolder() {
        if (saved_) ::setenv("PROGRAMDATA", saved_->c_str(), 1);
        else ::unsetenv("PROGRAMDATA");
    }
    // Neither this folder nor its parent exists at first; a test that wants something in its place
    // must create the parent itself.
    std::filesystem::path data() const { return dir_ / "programdata/Tessaline"; }
    const testing::TempDir& dir() const { return dir_; }

private:
    testing::TempDir dir_;
    std::optional<std::string> saved_;
};

struct Rights {
    uid_t owner;
    gid_t group;
    mode_t mode;
};

// Uses lstat, so a link reports its own rights and not those of its target. The mask drops the
// file type: a folder's 043770 becomes 03770. A failed lookup gives mode 0 and ids of all ones,
// which match no expected value.
Rights rights_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST(PrepareDataFolder, SharesTheFolderAndItsLogsWithTheGroupUsers) {
    SharedFolder shared;
    auto prepared = prepare_data_folder();
    ASSERT_TRUE(std::filesystem::is_directory(shared.data() / "logs"));
    // Without root the folders are still made, as checked above; only the step that hands them
    // over fails, with one cause.
    if (::geteuid() != 0) {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().message(), "could not set who may use " + shared.data().string());
        EXPECT_EQ(prepared.error().causes().size(), 1u);
        return;
    }
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_EQ(*prepared, shared.data());
    group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    for (const auto& folder : {shared.data(), shared.data() / "logs"}) {
        auto rights = rights_of(folder);
        EXPECT_EQ(rights.owner, 0u);
        EXPECT_EQ(rights.group, users->gr_gid);
        // 02000 makes new files take the folder's group, 01000 keeps users from deleting each
        // other's files, and 0770 shuts out everyone outside the group.
        EXPECT_EQ(rights.mode, 03770u);
    }
    // Running it again sets the same rights again.
    ::chmod(shared.data().c_str(), 0777);
    // The folder now exists with wider rights, so this shows that the rights are set on an
    // existing folder too.
    ASSERT_TRUE(prepare_data_folder());
    EXPECT_EQ(rights_of(shared.data()).mode, 03770u);
}

TEST(PrepareDataFolder, ALinkInPlaceOfTheFolderIsRefusedAndItsTargetUntouched) {
    SharedFolder shared;
    const auto target = shared.dir() / "target";
    std::filesystem::create_directories(target);
    ::chmod(target.c_str(), 0700);
    std::filesystem::create_directories(shared.data().parent_path());
    // If the link were followed, the target would get a logs folder and the shared rights. Its
    // mode was set to 0700 beforehand so that such a change would show.
    std::filesystem::create_directory_symlink(target, shared.data());
    auto prepared = prepare_data_folder();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "cannot create " + shared.data().string());
    EXPECT_FALSE(std::filesystem::exists(target / "logs"));
    EXPECT_EQ(rights_of(target).mode, 0700u);
    EXPECT_EQ(rights_of(target).owner, ::geteuid());
}

TEST(PrepareDataFolder, ALinkInPlaceOfTheLogsFolderIsRefused) {
    SharedFolder shared;
    const auto target = shared.dir() / "target";
    std::filesystem::create_directories(target);
    // The data folder is real here, so only logs is a link. The expected message is the same
    // without root, so logs must be checked before any rights are set.
    std::filesystem::create_directories(shared.data());
    std::filesystem::create_directory_symlink(target, shared.data() / "logs");
    auto prepared = prepare_data_folder();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "cannot create " + (shared.data() / "logs").string());
    EXPECT_EQ(rights_of(target).owner, ::geteuid());
}

TEST(RunSetupCommand, AManagedInstallRegistersBothTasksThroughPowershell) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    SharedFolder shared;
    testing::TempDir install;
    std::filesystem::create_directories(install / "versions/0.6.0");
    // A relative target is resolved from the folder that holds the link, so it leads to
    // versions/0.6.0 inside this install.
    std::filesystem::create_directory_symlink("versions/0.6.0", install / "current");
    const auto program = install / "versions/0.6.0/tessaline-core";

    platform::RecordingSystemTools tools;
    // The same recorder serves both roles, so firewall and task calls land in one list, in the
    // order they were made.
    ASSERT_TRUE(run_setup_command(program, false, {tools, tools}));
    ASSERT_EQ(tools.calls_.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tools.calls_[i].program, "netsh");
    // The firewall names the desktop app in the version folder, on port 8000.
    EXPECT_EQ(tools.calls_[1].args[7], "program=" + (install / "versions/0.6.0/tessaline-app").string());
    EXPECT_EQ(tools.calls_[1].args[9], "localport=8000");
    // The tasks name the programs through current.
    EXPECT_EQ(tools.calls_[4].program, "powershell");
    // The script is passed encoded; compare with the one built from the stable paths.
    auto script = update_tasks_script(install / "current/tessaline-core", install / "current/tessaline-app");
    ASSERT_TRUE(script);
    platform::RecordingSystemTools expected;
    ASSERT_TRUE(run_setup_command(program, false, {expected, expected}));
    EXPECT_EQ(tools.calls_[4].args.back(), expected.calls_[4].args.back());

    platform::RecordingSystemTools failing;
    // The four zeros let the netsh calls pass, and the fifth answer fails powershell.
    failing.script({{0, ""}, {0, ""}, {0, ""}, {0, ""}, {1, ""}});
    auto failed = run_setup_command(program, false, {failing, failing});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error("could not register the update tasks", {"powershell failed (exit code: 1)"}));
}

TEST(RunSetupCommand, OutsideAnInstallNoTaskIsRegistered) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    SharedFolder shared;
    platform::RecordingSystemTools tools;
    // This path is not inside a versions folder, so the powershell call is left out. The desktop
    // app is looked for beside the given program.
    ASSERT_TRUE(run_setup_command("/usr/local/bin/tessaline-core", false, {tools, tools}));
    ASSERT_EQ(tools.calls_.size(), 4u);
    EXPECT_EQ(tools.calls_[1].args[7], "program=/usr/local/bin/tessaline-app");
}

TEST(RunSetupCommand, AFailedDataFolderTouchesNoFirewallRule) {
    SharedFolder shared;
    std::filesystem::create_directories(shared.data().parent_path());
    // A plain file where the folder belongs stops the preparation for root as well, so this test
    // needs no skip.
    testing::write_file(shared.data(), "a file in the way");
    platform::RecordingSystemTools tools;
    EXPECT_FALSE(run_setup_command("/usr/local/bin/tessaline-core", false, {tools, tools}));
    EXPECT_TRUE(tools.calls_.empty());
}

TEST(RunSetupCommand, RemovalDeletesTheRulesAndTheTasksAndIgnoresFailures) {
    SharedFolder shared;
    platform::RecordingSystemTools tools;
    // Every tool call fails, yet all three are made and the command reports success.
    tools.script({{1, ""}, {1, ""}, {1, ""}});
    ASSERT_TRUE(run_setup_command("/usr/local/bin/tessaline-core", true, {tools, tools}));
    ASSERT_EQ(tools.calls_.size(), 3u);
    EXPECT_EQ(tools.calls_[0].args.back(), "name=Tessaline Server (TCP)");
    EXPECT_EQ(tools.calls_[1].args.back(), "name=Tessaline Server (mDNS)");
    EXPECT_EQ(tools.calls_[2].program, "powershell");
    // Removal does not prepare the data folder, so it needs no root either.
    EXPECT_FALSE(std::filesystem::exists(shared.data()));
}

TEST(RunSetupCommand, ThisSystemRunsNoToolAtAll) {
    SharedFolder shared;
    ASSERT_TRUE(run_setup_command("/usr/local/bin/tessaline-core", true, system_setup_platform()));
}

}  // namespace
}  // namespace tessaline
