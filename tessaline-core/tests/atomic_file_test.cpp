/*
 * Checks write_file_atomically through what it leaves on disk: the target's content, its mode and
 * the temporary file beside it, named by appending ".tmp". Several tests put something in the way
 * at that temporary name first, such as a stale file, a folder or a link, to see how the save
 * deals with it.
 */
#include "atomic_file.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(WriteFileAtomically, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir / "a/b/c.json";
    ASSERT_TRUE(write_file_atomically(path, "{\"x\":1}"));
    EXPECT_EQ(read_file(path), "{\"x\":1}");
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c.json.tmp"));
}

TEST(WriteFileAtomically, ReplacesAndTruncates) {
    TempDir dir;
    const auto path = dir / "state.json";
    ASSERT_TRUE(write_file_atomically(path, "a much longer first version"));
    // The shorter second text shows that nothing of the first one remains: the size must be 0, not
    // that of the old content.
    ASSERT_TRUE(write_file_atomically(path, ""));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // A temporary file left by a failed save is replaced by the next one.
    testing::write_file(dir / "state.json.tmp", "stale stale stale");
    ASSERT_TRUE(write_file_atomically(path, "new"));
    EXPECT_EQ(read_file(path), "new");
}

TEST(WriteFileAtomically, TemporaryNameAppendsToTheWholeName) {
    TempDir dir;
    // A folder in the way of the temporary name makes the save fail, and shows
    // which name it uses.
    std::filesystem::create_directory(dir / "tessaline-core.json.tmp");
    auto result = write_file_atomically(dir / "tessaline-core.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Is a directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "tessaline-core.json"));
}

TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileUntouched) {
    TempDir dir;
    const auto path = dir / "keep.json";
    ASSERT_TRUE(write_file_atomically(path, "old"));
    // A file size limit makes the write itself fail, for root too.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit of 4 bytes is below the 25 of the text, so the write fails with EFBIG. With
        // SIGXFSZ ignored the process gets that error instead of being killed. The limit is set in
        // a forked child because it would otherwise hold for the rest of the test program. The
        // child leaves by _exit, which runs no destructors, so its copy of `dir` does not clean up
        // files that the parent still checks.
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = write_file_atomically(path, "much more than four bytes");
        ::_exit(!result && result.error().message() == "File too large" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "old");
    // A failed write leaves its temporary file behind; the next save has to cope with it, as
    // ReplacesAndTruncates checks.
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.json.tmp"));
}

TEST(WriteFileAtomically, SecretsAreReadableByTheirOwnerOnly) {
    TempDir dir;
    const auto path = dir / "tessaline-key.pem";
    // Even a temporary file that an earlier run left open to everyone.
    testing::write_file(dir / "tessaline-key.pem.tmp", "old");
    ::chmod((dir / "tessaline-key.pem.tmp").c_str(), 0666);
    ASSERT_TRUE(write_file_atomically(path, "secret", FileAccess::OwnerOnly));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The leftover file had mode 0666, so reusing it without a change of mode would show here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "secret");
}

TEST(WriteFileAtomically, ALinkAtTheTemporaryNameIsRemovedAndItsTargetKept) {
    TempDir dir;
    testing::write_file(dir / "elsewhere", "not yours");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "state.json.tmp");
    ASSERT_TRUE(write_file_atomically(dir / "state.json", "new"));
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    EXPECT_EQ(read_file(dir / "elsewhere"), "not yours");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "state.json"));
}

TEST(WriteFileAtomically, BareFileNameWritesIntoTheCurrentFolder) {
    TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto result = write_file_atomically("bare.json", "1");
    // The current folder belongs to the whole process, so it is put back before the first
    // assertion: a failing ASSERT returns at once and would leave later tests in this folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(dir / "bare.json"), "1");
}

}  // namespace
}  // namespace tessaline
