/*
 * Reads files of a watch folder through read_watch_file and compares size and content, or the
 * error. The table runs on a WatchTree, and read_all drains the reader that comes with an opened
 * file. Two further tests cover an unset folder and the error texts.
 */
#include "native/watch/watch_file.hpp"

#include "tests/native/watch/watch_tree.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tessaline::native {
namespace {

using namespace std::string_literals;

// A read of 0 bytes means the end. "G0 X1\n" has 6 bytes and arrives as 4, then 2, then 0. A read
// error fails the test and returns what came so far, so the loop ends either way.
std::string read_all(cnc::io::ByteReader& reader) {
    std::string bytes;
    std::array<std::uint8_t, 4> piece{};  // small, so that reading goes on past the first piece
    for (;;) {
        auto got = reader.read(piece);
        if (!got) {
            ADD_FAILURE() << got.error().message;
            return bytes;
        }
        if (*got == 0) return bytes;
        bytes.append(cnc::io::text_of(std::span(piece.data(), *got)));
    }
}

struct FileCase {
    const char* label;
    std::string name;
    std::expected<std::string, WatchFileError> content;
};

class ReadWatchFile : public ::testing::TestWithParam<FileCase> {
protected:
    testing::WatchTree tree;
};

TEST_P(ReadWatchFile, OpensOnlyPlainFilesInsideTheFolder) {
    auto file = read_watch_file(tree.folder(), GetParam().name);
    // Has to end the test on a mismatch, because the lines below use the error or the content on
    // both sides.
    ASSERT_EQ(file.has_value(), GetParam().content.has_value())
        << (file ? "opened" : watch_file_error_text(file.error()));
    if (!file) {
        EXPECT_EQ(file.error(), GetParam().content.error());
        return;
    }
    EXPECT_EQ(file->size, GetParam().content->size());
    EXPECT_EQ(read_all(*file->reader), *GetParam().content);
}

// Converts to the expected type of FileCase::content. Every refusal in the table shares this one
// error, so the answer does not tell a name that leads outside from one that does not exist.
const auto kNotFound = std::unexpected(WatchFileError::NotFound);

// .gitkeep can be read although a listing leaves it out. The name with a NUL has to be refused
// whole: cut at the NUL it would be b.nc and give "bbb".
INSTANTIATE_TEST_SUITE_P(
    Table, ReadWatchFile,
    ::testing::Values(FileCase{"plain", "b.nc", "bbb"},
                      FileCase{"leading_separator", "/b.nc", "bbb"},
                      FileCase{"backslashes", "\\A\\inner.nc", "G0 X1\n"},
                      FileCase{"dot_file", ".gitkeep", ""},
                      FileCase{"link_in", "link_in", "bbb"},
                      FileCase{"absolute_link_in", "link_abs_in", "bbb"},
                      FileCase{"link_out_and_back_in", "link_back_in", "bbb"},
                      FileCase{"through_a_folder_link_in", "link_dir_in/inner.nc", "G0 X1\n"},
                      FileCase{"link_up_from_a_subfolder", "A/link_up_in", "bbb"},
                      FileCase{"a_folder", "A", kNotFound},
                      FileCase{"the_folder_itself", "", kNotFound},
                      FileCase{"a_folder_link", "link_dir_in", kNotFound},
                      FileCase{"dotdot", "../secret.nc", kNotFound},
                      FileCase{"dotdot_past_the_folder", "A/../../secret.nc", kNotFound},
                      FileCase{"link_out", "link_out", kNotFound},
                      FileCase{"absolute_link_out", "link_out_abs", kNotFound},
                      FileCase{"chained_link_out", "A/link_up_out", kNotFound},
                      FileCase{"through_a_folder_link_out", "link_dir_out/x.nc", kNotFound},
                      FileCase{"fifo", "fifo", kNotFound},
                      FileCase{"dangling_link", "dangling", kNotFound},
                      FileCase{"link_loop", "loop", kNotFound},
                      FileCase{"missing", "missing.nc", kNotFound},
                      FileCase{"under_a_file", "b.nc/x", kNotFound},
                      FileCase{"drive", "C:b.nc", kNotFound},
                      FileCase{"nul_cuts_nothing_short", "b.nc\0.txt"s, kNotFound}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a folder the error differs from NotFound, so a caller can tell a server without a watch
// folder from a wrong name.
TEST(ReadWatchFileWithoutFolder, SaysNoneIsConfigured) {
    auto file = read_watch_file(std::nullopt, "b.nc");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), WatchFileError::NoWatchFolder);
}

// The texts are compared word for word, so rewording one means changing it here as well.
TEST(WatchFileErrorText, IsWhatTheAppsReceive) {
    EXPECT_EQ(watch_file_error_text(WatchFileError::NoWatchFolder), "No watch folder configured on the server");
    EXPECT_EQ(watch_file_error_text(WatchFileError::NotFound), "File not found");
    EXPECT_EQ(watch_file_error_text(WatchFileError::Unreadable), "Failed reading file");
}

}  // namespace
}  // namespace tessaline::native
