#include "state_file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tessaline/testing/temp_dir.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace tessaline {
namespace {

using testing::TempDir;

struct ReadCase {
    const char* name;
    // Leaves something at the path.
    std::function<void(const std::filesystem::path& path, const TempDir& dir)> leave;
    LinkRule links;
    StateFileProblem problem;
    const char* text;  // the content read, or the error's text
};

constexpr std::uint64_t kBound = 64;

const std::vector<ReadCase>& read_cases() {
    static const std::vector<ReadCase> cases{
        {"ARegularFileIsReadWhole",
         [](const auto& path, const auto&) { testing::write_file(path, "{\"a\":1}"); }, LinkRule::Refuse,
         StateFileProblem::None, "{\"a\":1}"},
        {"AFileOfExactlyTheBoundIsRead",
         [](const auto& path, const auto&) { testing::write_file(path, std::string(kBound, 'x')); },
         LinkRule::Refuse, StateFileProblem::None, nullptr},
        {"NothingThereIsMissing", [](const auto&, const auto&) {}, LinkRule::Refuse, StateFileProblem::Missing,
         "No such file or directory"},
        {"AFileOneBytePastTheBoundIsRefused",
         [](const auto& path, const auto&) { testing::write_file(path, std::string(kBound + 1, 'x')); },
         LinkRule::Refuse, StateFileProblem::Refused, "it holds more than 64 bytes"},
        {"ALinkToARegularFileIsRefused",
         [](const auto& path, const auto& dir) {
             testing::write_file(dir / "elsewhere", "{}");
             std::filesystem::create_symlink(dir / "elsewhere", path);
         },
         LinkRule::Refuse, StateFileProblem::Refused, "it is a link"},
        {"ALinkToDevZeroIsRefused",
         [](const auto& path, const auto&) { std::filesystem::create_symlink("/dev/zero", path); }, LinkRule::Refuse,
         StateFileProblem::Refused, "it is a link"},
        {"AFollowedLinkToDevZeroIsNoRegularFile",
         [](const auto& path, const auto&) { std::filesystem::create_symlink("/dev/zero", path); }, LinkRule::Follow,
         StateFileProblem::Refused, "it is not a regular file"},
        {"AFollowedLinkToARegularFileIsRead",
         [](const auto& path, const auto& dir) {
             testing::write_file(dir / "elsewhere", "{}");
             std::filesystem::create_symlink(dir / "elsewhere", path);
         },
         LinkRule::Follow, StateFileProblem::None, "{}"},
        {"AFifoNobodyWritesIsRefusedAtOnce",
         [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, LinkRule::Refuse,
         StateFileProblem::Refused, "it is not a regular file"},
        {"AFolderIsSaidAsItIs", [](const auto& path, const auto&) { std::filesystem::create_directory(path); },
         LinkRule::Refuse, StateFileProblem::Failed, "Is a directory"},
    };
    return cases;
}

class ReadStateFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStateFile, TakesOnlyABoundedRegularFileAndNeverWaits) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "state.json";
    c.leave(path, dir);
    StateFileProblem problem = StateFileProblem::Failed;
    const auto started = std::chrono::steady_clock::now();
    auto text = read_state_file(path, kBound, &problem, c.links);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(problem, c.problem);
    if (c.problem == StateFileProblem::None) {
        ASSERT_TRUE(text) << text.error().message();
        if (c.text) {
            EXPECT_EQ(*text, c.text);
        } else {
            EXPECT_EQ(text->size(), kBound);
        }
    } else {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadStateFile, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadStateFileBound, AFileThatGrowsPastTheBoundWhileReadIsRefused) {
    // /proc files report a size of 0 and hold more: the size read first is
    // only a hint, and the bound holds for what is read.
    auto text = read_state_file("/proc/self/maps", 16, nullptr, LinkRule::Follow);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "it holds more than 16 bytes");
}

}  // namespace
}  // namespace tessaline
