/*
 * Checks the single pass over a program file that yields its line count, an analysis and a time
 * estimate. The analysis numbers lines as the file does, blank ones included, while the estimate
 * numbers only the lines fed to it, so the two must not be mixed. Lines the controller would
 * refuse are listed with their file line, text and a code, and add no time. Failures to open or
 * read come back as system errors.
 */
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
    // The Latin-1 byte E4 comes back as the UTF-8 pair C3 A4, and the G28 after the comment is
    // still found.
    EXPECT_EQ(scan->analysis.home_returns[0].text, "(Fr\xc3\xa4se) G28");
}

TEST_F(ProgramScanTest, NamesTheLinesTheControllerWillRefuseByTheirFileLines) {
    auto scan = scan_program_file(write("G21 G90\n\nG5 X3 Y3\nG1 X10 Y10 Z F300 (plunge)\nG1 X0 Q5\n"
                                        "G1 X10 Y10\nG1 X20 F300\n%wait\n$H\nM30\n"),
                                  EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(scan->analysis.refused_lines);
    // Line 6 has no feed: the F300 of line 4 went with its line, as it does
    // on the controller.
    EXPECT_EQ(*scan->analysis.refused_lines,
              (RefusedLines{4,
                            {RefusedLine{3, "G5 X3 Y3", 20}, RefusedLine{4, "G1 X10 Y10 Z F300 (plunge)", 2},
                             RefusedLine{5, "G1 X0 Q5", 20}, RefusedLine{6, "G1 X10 Y10", 22}}}));
    // The refused lines took no time; line 7 (the estimate's sixth) did.
    EXPECT_EQ(time_between_lines(scan->estimate, 0, 5).sum(), 0.0);
    EXPECT_GT(time_between_lines(scan->estimate, 5, 6).sum(), 0.0);
}

TEST_F(ProgramScanTest, ListsTheFirstRefusedLinesAndCountsThemAll) {
    std::string program = "G1 F100\n";
    for (int i = 0; i < 25; ++i) program += "G1 X" + std::to_string(i) + " Q1\n";
    auto scan = scan_program_file(write(program), EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(scan->analysis.refused_lines);
    EXPECT_EQ(scan->analysis.refused_lines->count, 25u);
    ASSERT_EQ(scan->analysis.refused_lines->lines.size(), kAnalysisListLimit);
    EXPECT_EQ(scan->analysis.refused_lines->lines.front(), (RefusedLine{2, "G1 X0 Q1", 20}));
    EXPECT_EQ(scan->analysis.refused_lines->lines.back(), (RefusedLine{21, "G1 X19 Q1", 20}));
    // The count says how many; "truncated" stays for the lists without one.
    EXPECT_TRUE(scan->analysis.truncated.empty());
}

TEST_F(ProgramScanTest, AProgramTheControllerTakesWholeHasNoRefusedLines) {
    auto scan = scan_program_file(write("G21\nG0 X1 Y1\nG1 Z-1 F100\nM30\n"), EstimateSettings{});
    ASSERT_TRUE(scan.has_value());
    // With nothing refused the optional stays empty; it does not hold a count of 0.
    EXPECT_FALSE(scan->analysis.refused_lines);
}

TEST_F(ProgramScanTest, OpenAndReadErrorsAreReturned) {
    EXPECT_EQ(scan_program_file(dir_ / "missing.gcode", EstimateSettings{}).error(),
              std::errc::no_such_file_or_directory);
    // On POSIX systems a directory can be opened for reading and only the read fails, so this
    // reaches a different error path from the missing file.
    EXPECT_EQ(scan_program_file(dir_.path(), EstimateSettings{}).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tessaline::job
