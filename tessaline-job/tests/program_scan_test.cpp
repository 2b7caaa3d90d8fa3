#include "tessaline/job/program_scan.hpp"

#include "tessaline/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessaline::job {
namespace {

class ProgramScanTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir_ / "program.gcode";
        tessaline::testing::write_file(path, bytes);
        return path;
    }

    tessaline::testing::TempDir dir_;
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
    EXPECT_EQ(scan_program_file(dir_.path(), EstimateSettings{}).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tessaline::job
