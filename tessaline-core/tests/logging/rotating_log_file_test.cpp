/*
 * Exercises a size-capped log file against a real file system. A write opens the file if needed,
 * appends the record and, once the size reaches the cap, moves the file to its previous-generation
 * name, leaving the next write to start a new one. The tests set up files, folders or links that
 * get in the way, write through the helper below and then look at what is on disk.
 */
#include "logging/rotating_log_file.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

using testing::read_file;
using testing::TempDir;

Result<> write(RotatingLogFile& log, std::string_view text) { return log.write_all(std::span(text.data(), text.size())); }

// The last extension is replaced by .old.log whatever it was, so app and app.txt share one old
// name.
TEST(RotatingLogFile, PreviousGenerationName) {
    struct Case {
        const char* path;
        const char* old;
    } cases[] = {{"logs/server.log", "logs/server.old.log"}, {"app", "app.old.log"}, {"app.txt", "app.old.log"}};
    for (const auto& c : cases) EXPECT_EQ(RotatingLogFile::previous_generation(c.path), c.old);
}

TEST(RotatingLogFile, OpensLazilyAndCreatesTheFolder) {
    TempDir dir;
    const auto path = dir / "logs/deep/server.log";
    RotatingLogFile log(path);
    // Constructing the object touches nothing on disk; the folders appear with the first write.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
    ASSERT_TRUE(write(log, "one\n"));
    ASSERT_TRUE(write(log, "two\n"));
    EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(RotatingLogFile, ALinkInPlaceOfTheLogIsNotFollowed) {
    TempDir dir;
    testing::write_file(dir / "elsewhere", "not yours");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "server.log");
    RotatingLogFile log(dir / "server.log");
    EXPECT_FALSE(write(log, "record\n"));
    // The link's target keeps its content, so the failed write did not append through it.
    EXPECT_EQ(read_file(dir / "elsewhere"), "not yours");
}

TEST(RotatingLogFile, RotatesAfterTheRecordThatReachesTheCap) {
    TempDir dir;
    const auto path = dir / "server.log";
    const auto old = dir / "server.old.log";
    testing::write_file(old, "an older generation");
    {
        // A restart counts what the file already holds.
        testing::write_file(path, "");
        // Sets the size without writing the data: 5,242,870 bytes, ten short of 5 * 1024 * 1024.
        ASSERT_EQ(::truncate(path.c_str(), 5'242'870), 0);
    }
    RotatingLogFile log(path);
    ASSERT_TRUE(write(log, "0123456789"));  // reaches exactly 5 MiB
    EXPECT_FALSE(std::filesystem::exists(path));
    // The size shows that the rotated file replaced the older generation that was there before.
    ASSERT_EQ(std::filesystem::file_size(old), 5'242'880u);
    ASSERT_TRUE(write(log, "next\n"));
    EXPECT_EQ(read_file(path), "next\n");
}

TEST(RotatingLogFile, BelowTheCapNothingRotates) {
    TempDir dir;
    const auto path = dir / "server.log";
    testing::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 5'242'870), 0);
    RotatingLogFile log(path);
    // Nine bytes bring the size to 5,242,879, one below the cap, so the file stays in place.
    ASSERT_TRUE(write(log, "012345678"));
    EXPECT_EQ(std::filesystem::file_size(path), 5'242'879u);
    EXPECT_FALSE(std::filesystem::exists(dir / "server.old.log"));
}

TEST(RotatingLogFile, AFailedOpenIsRetriedAtTheNextRecord) {
    TempDir dir;
    // A file where the folder should be.
    testing::write_file(dir / "logs", "in the way");
    RotatingLogFile log(dir / "logs/server.log");
    EXPECT_FALSE(write(log, "lost\n"));
    std::filesystem::remove(dir / "logs");
    // The same object is used again once the path is clear. The record from the failed write is
    // not kept for later: the file holds only the new one.
    ASSERT_TRUE(write(log, "kept\n"));
    EXPECT_EQ(read_file(dir / "logs/server.log"), "kept\n");
}

TEST(RotatingLogFile, FailedRotationIsRetried) {
    TempDir dir;
    const auto path = dir / "server.log";
    std::filesystem::create_directories(dir / "server.old.log/blocker");  // a folder that cannot be replaced
    RotatingLogFile log(path, 8);
    // With a cap of 8 the record is written in full and only the rotation after it fails. A failed
    // result therefore does not mean that the record is missing, and writing it again would
    // duplicate it.
    EXPECT_FALSE(write(log, "12345678"));
    EXPECT_EQ(read_file(path), "12345678");
    std::filesystem::remove_all(dir / "server.old.log");
    // The file is already at the cap, yet the new byte is appended before the rotation, so the old
    // generation ends up with all nine.
    ASSERT_TRUE(write(log, "9"));
    EXPECT_EQ(read_file(dir / "server.old.log"), "123456789");
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tessaline
