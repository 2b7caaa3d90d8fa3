/*
 * Checks how scripted bytes become raw lines, how those become decoded text lines, and how a
 * program gets its closing wait line. Tests build a LineReader over a script of chunks and errors,
 * or over a program in memory, then drain it with a bounded loop. A read has two layers: the outer
 * result fails on a read error, and the inner optional is empty once the lines have run out.
 * Reading moves the reader on, so a second pass needs a new one.
 */
#include "cnc/controller/line_reader.hpp"
#include "cnc/controller/program_reader.hpp"

#include "support.hpp"

#include <tessaline/testing/byte_streams.hpp>

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using tessaline::testing::MemorySource;
using testing::ScriptedReader;
using testing::text_of;

std::vector<std::string> raw_lines(LineReader& reader) {
    std::vector<std::string> lines;
    // The bound makes a reader that never reports its end yield a wrong list instead of hanging
    // the test.
    for (int guard = 0; guard < 100; ++guard) {
        auto line = read_raw_line(reader);
        EXPECT_TRUE(line);
        // Stops on an error as well as at the end; the expectation above has already recorded the
        // error as a failure.
        if (!line || !*line) break;
        lines.push_back(text_of(**line));
    }
    return lines;
}

LineReader reader_over(std::deque<io::IoResult<std::string>> script,
                       std::size_t capacity = LineReader::kDefaultCapacity) {
    return LineReader(std::make_unique<ScriptedReader>(std::move(script)), capacity);
}

// Endings stay on the line, and whatever follows the last ending is a line even when empty, so
// "a\r" gives "a\r" and then "". With a capacity of 3, "ab\r\ncd\n" fills first as "ab\r": the
// reader must look into the next fill before it takes the CR as a whole ending, or the LF would
// become a blank line.
TEST(ReadRawLine, EndsLinesAtLfCrAndCrLf) {
    struct Case {
        std::string name;
        std::deque<io::IoResult<std::string>> script;
        std::size_t capacity;
        std::vector<std::string> lines;
    } cases[] = {
        {"mixed endings", {std::string("a\r\nb\rc\n")}, 8192, {"a\r\n", "b\r", "c\n", ""}},
        {"no final ending", {std::string("abc")}, 8192, {"abc"}},
        {"empty source", {}, 8192, {""}},
        {"final CR", {std::string("a\r")}, 8192, {"a\r", ""}},
        {"CR LF split across fills", {std::string("a\r"), std::string("\nb")}, 8192, {"a\r\n", "b"}},
        {"CR LF split by a small buffer", {std::string("ab\r\ncd\n")}, 3, {"ab\r\n", "cd\n", ""}},
        {"long line over many fills", {std::string(20, 'x') + "\n"}, 4, {std::string(20, 'x') + "\n", ""}},
        {"blank lines kept", {std::string("\n\r\n\r")}, 8192, {"\n", "\r\n", "\r", ""}},
        {"interrupted reads retried",
         {std::string("G0"), io::io_error(io::IoErrorKind::Interrupted), std::string("\nG1")},
         8192,
         {"G0\n", "G1"}},
    };
    // The loop variable is not const because each script is moved into its reader.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = reader_over(std::move(c.script), c.capacity);
        EXPECT_EQ(raw_lines(reader), c.lines);
        EXPECT_TRUE(reader.done());
        // Reading past the end must succeed with no line, rather than fail or give another empty
        // line.
        auto after = read_raw_line(reader);
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST(ReadRawLine, AReadErrorEndsTheReader) {
    // The "G1" read before the error has no ending yet; it is dropped and the error is returned in
    // its place. The "G2\n" scripted after the error is never delivered.
    auto reader =
        reader_over({std::string("G0\nG1"), io::io_error(io::IoErrorKind::Other, "disk gone"), std::string("G2\n")});
    auto first = read_raw_line(reader);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(text_of(**first), "G0\n");
    auto failed = read_raw_line(reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk gone");
    EXPECT_TRUE(reader.done());
    auto after = read_raw_line(reader);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST(ReadRawLine, ReadsTheSourceInWholeBuffers) {
    auto source = std::make_unique<ScriptedReader>(std::deque<io::IoResult<std::string>>{std::string(10000, 'a')});
    // Kept to read the counter after ownership moves to the reader, so it is valid only while that
    // reader lives.
    auto* raw = source.get();
    LineReader reader(std::move(source));
    auto line = read_raw_line(reader);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), 10000u);
    EXPECT_EQ(raw->reads, 3);  // 8192, 1808, then the end
}

// The results are those of adding "\n" and the wait line to the program. An unfinished "G1 Y2"
// gains its ending, a finished "G0 X1\n" is followed by a blank line, and a final CR joins the
// added LF into one CR LF ending. The wait line has no ending, so no empty line follows it.
TEST(ProgramReader, EndsEveryProgramWithTheWaitLine) {
    const std::string wait = "%wait ; Wait for the planner to empty";
    struct Case {
        std::string program;
        std::vector<std::string> lines;
    } cases[] = {
        {"G0 X1\nG1 Y2", {"G0 X1\n", "G1 Y2\n", wait}},
        {"G0 X1\n", {"G0 X1\n", "\n", wait}},
        {"", {"\n", wait}},
        {"G0\r\nG1\r", {"G0\r\n", "G1\r\n", wait}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        MemorySource program(c.program);
        auto reader = open_program_reader(program.opener());
        ASSERT_TRUE(reader);
        EXPECT_EQ(raw_lines(*reader), c.lines);
    }
}

// Draining the first reader must not leave the second one at the end of the program.
TEST(ProgramReader, OpensTheSourceAfreshEachTime) {
    MemorySource program("G0\n");
    for (int i = 0; i < 2; ++i) {
        auto reader = open_program_reader(program.opener());
        ASSERT_TRUE(reader);
        EXPECT_EQ(raw_lines(*reader).front(), "G0\n");
    }
    EXPECT_EQ(program.opens(), 2);
}

TEST(ProgramReader, PassesTheOpenErrorOn) {
    MemorySource program("G0\n");
    program.fail_open();
    auto reader = open_program_reader(program.opener());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, io::IoErrorKind::NotFound);
    EXPECT_EQ(reader.error().message, "no such file");
}

}  // namespace
}  // namespace cnc::controller

namespace cnc::controller {
namespace {

using tessaline::testing::MemorySource;

std::vector<std::string> text_lines(LineReader& reader) {
    std::vector<std::string> lines;
    for (int guard = 0; guard < 100; ++guard) {
        auto line = next_text_line(reader);
        EXPECT_TRUE(line);
        if (!line || !*line) break;
        lines.push_back(**line);
    }
    return lines;
}

// Only the LF is removed, so "G1\r\n" keeps its CR, and spaces around text survive. A lone B0 byte
// is not valid UTF-8 and is read as Latin-1, giving C2 B0; bytes that are already valid stay
// unchanged. A line holding only a no-break space counts as blank.
TEST(NextTextLine, SkipsBlankLinesAndDecodes) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"G0\n\n   \nG1\r\n", {"G0", "G1\r"}},
        {"G\xB0", {"G\xC2\xB0"}},
        {"G1 X\xC2\xB0\n", {"G1 X\xC2\xB0"}},
        {"\xC2\xA0\n\t\nG2", {"G2"}},
        {"  G3  \n", {"  G3  "}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto reader = reader_over({c.bytes});
        EXPECT_EQ(text_lines(reader), c.lines);
    }
}

// Neither the blank line in the program nor the one made by its final ending shows up as text.
TEST(NextTextLine, ProgramLinesEndWithTheWaitLine) {
    MemorySource program("G0 X1\n\nG1 Y2\n");
    auto reader = open_program_reader(program.opener());
    ASSERT_TRUE(reader);
    EXPECT_EQ(text_lines(*reader), (std::vector<std::string>{"G0 X1", "G1 Y2", "%wait ; Wait for the planner to empty"}));

    auto again = open_program_reader(program.opener());
    ASSERT_TRUE(again);
    // The index starts at zero and counts only lines with text, so 1 skips the blank line and
    // finds "G1 Y2". An index past the last line gives an empty optional, not an error.
    EXPECT_EQ(nth_text_line(*again, 1).value(), std::optional<std::string>("G1 Y2"));
    EXPECT_EQ(nth_text_line(*again, 5).value(), std::optional<std::string>());
}

// The complete line before the error is still delivered, the error is reported once, and later
// calls see a plain end.
TEST(NextTextLine, PassesReadErrorsOn) {
    auto reader = reader_over({std::string("G0\n"), io::io_error(io::IoErrorKind::Other, "disk gone")});
    EXPECT_EQ(next_text_line(reader).value(), std::optional<std::string>("G0"));
    auto failed = next_text_line(reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk gone");
    EXPECT_EQ(next_text_line(reader).value(), std::optional<std::string>());
}

}  // namespace
}  // namespace cnc::controller
