#include "tessaline/job/program_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tessaline::job {
namespace {

class ProgramScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tessaline-job-scan-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir_ / "program.gcode";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ProgramScanTest, CountsLinesOfEveryTerminator) {
    auto scan = scan_program_file(write("G21\r\nG0 X1 Y2\rG1 Z-1\n"), EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->lines, 3u);
    ASSERT_TRUE(scan->analysis.first_position);
    EXPECT_EQ(scan->analysis.first_position->line, 2u);
    EXPECT_EQ(scan->analysis.first_cut, 3u);
    EXPECT_EQ(scan->estimate.last_line, 3u);
}

TEST_F(ProgramScanTest, BlankLinesCountInTheAnalysisButNotInTheEstimate) {
    auto scan = scan_program_file(write("G21\n\n  \t\nG1 X10 F300\nM30\n"), EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->lines, 5u);
    EXPECT_EQ(scan->analysis.first_cut, 4u);
    ASSERT_TRUE(scan->analysis.program_end);
    EXPECT_EQ(scan->analysis.program_end->line, 5u);
    // The estimate numbers only the three lines it was fed.
    EXPECT_EQ(scan->estimate.last_line, 3u);
    EXPECT_DOUBLE_EQ(time_between_lines(scan->estimate, 1, 2).feed_seconds, 2.5);
}

TEST_F(ProgramScanTest, Latin1LinesAreAnalysed) {
    auto scan = scan_program_file(write("(Fr\xe4se) G28\n"), EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->analysis.home_returns.size(), 1u);
    EXPECT_EQ(scan->analysis.home_returns[0].text, "(Fr\xc3\xa4se) G28");
}

TEST_F(ProgramScanTest, OpenAndReadErrorsAreReturned) {
    EXPECT_EQ(scan_program_file(dir_ / "missing.gcode", EstimateSettings{}).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(scan_program_file(dir_, EstimateSettings{}).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tessaline::job
