/*
 * Checks how a program file is cut into lines and how the same reader then hands out raw bytes.
 * Opening may fail with a system error. After that each call for a line gives an error, a line
 * without its terminator, or an empty optional at the end of the file. Line and byte reads share
 * one position, so bytes follow on from the last line taken.
 */
#include "tessaline/job/program_file.hpp"

#include "tessaline/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessaline::job {
namespace {

class ProgramReaderTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir_ / "program.gcode";
        tessaline::testing::write_file(path, bytes);
        return path;
    }

    std::vector<std::string> lines_of(const std::string& bytes) {
        auto reader = open_program_file(write(bytes));
        EXPECT_TRUE(reader.has_value());
        std::vector<std::string> lines;
        for (;;) {
            auto line = reader->next_line();
            EXPECT_TRUE(line.has_value());
            // Two levels are tested: the outer one is a read error, the inner one the end of the
            // file. An empty line is neither and is kept.
            if (!line || !*line) break;
            lines.emplace_back(**line);
        }
        return lines;
    }

    tessaline::testing::TempDir dir_;
};

TEST_F(ProgramReaderTest, SplitsAtEveryKindOfTerminator) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A terminator ends a line and does not open another, so "\n" is one empty line and "" is
    // none. CR LF is one terminator, but LF CR is two, which is why "a\n\r" has an empty second
    // line.
    const std::vector<Case> cases = {
        {"G21\r\nG0 X1 Y2\rG1 Z-1\n", {"G21", "G0 X1 Y2", "G1 Z-1"}},
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\r\nb\r", {"a", "", "b"}},
        {"\r\n\r\n", {"", ""}},
        {"a\n\r", {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << ::testing::PrintToString(c.bytes);
}

TEST_F(ProgramReaderTest, LinesAndTerminatorsAcrossBufferEdges) {
    // A CR as the last byte of one buffer and its LF as the first of the next
    // still make one terminator; a line longer than the buffer stays whole.
    std::string first(kProgramReadBuffer - 1, 'x');
    // The CR sits at offset kProgramReadBuffer - 1 and the LF at kProgramReadBuffer. Taken as two
    // terminators they would add an empty line and make four.
    std::string bytes = first + "\r\n" + std::string(3 * kProgramReadBuffer, 'y') + "\nz";
    auto lines = lines_of(bytes);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1].size(), 3 * kProgramReadBuffer);
    EXPECT_EQ(lines[2], "z");
}

TEST_F(ProgramReaderTest, ReadGivesTheBytesAfterTheLastLineTaken) {
    auto reader = open_program_file(write("G0\nG1 X1\nG2"));
    ASSERT_TRUE(reader.has_value());
    auto line = reader->next_line();
    ASSERT_TRUE(line.has_value() && line->has_value());
    EXPECT_EQ(**line, "G0");
    std::string rest;
    char chunk[4];
    for (;;) {
        // Eight bytes remain, so a four-byte chunk needs at least two reads; a count of 0 marks
        // the end.
        auto got = reader->read(chunk, sizeof chunk);
        ASSERT_TRUE(got.has_value());
        if (*got == 0) break;
        rest.append(chunk, *got);
    }
    EXPECT_EQ(rest, "G1 X1\nG2");
}

TEST_F(ProgramReaderTest, MissingFileIsAnError) {
    auto reader = open_program_file(dir_ / "absent.gcode");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tessaline::job
