/*
 * Checks what parse_program_line reads from single lines and what the analysis reports for whole
 * programs. Most tests pass a short program to analyse_text, which scans it line by line into
 * ProgramMarks and turns the marks into an Analysis. Expected line numbers count from 1 and
 * include blank lines, so adding or moving a line in a program text shifts them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tessaline/job/program_marks.hpp"

namespace tessaline::job {
namespace {

// Marks build up over the lines in program order; the Analysis is made once, after the last line.
Analysis analyse_text(const std::string& program) {
    ProgramMarks marks;
    std::istringstream in(program);
    std::string line;
    std::uint64_t number = 0;
    while (std::getline(in, line)) scan_program_marks(marks, ++number, parse_program_line(line));
    return analysis_from_marks(marks);
}

TEST(ProgramLine, ExpressionsAndMacroLinesHaveNoWords) {
    struct Case {
        const char* text;
        bool expression;
        bool macro;
    };
    // A bracket in the code makes an expression and a leading % makes a macro line; "%x = 5" is
    // both, though it has no bracket. The bracket in the last case sits inside a comment and does
    // not count.
    for (const Case& c : {Case{"G0 X10 Y[#1]", true, false}, Case{"%x = 5", true, true}, Case{"%", false, true},
                          Case{"%msg hello", false, true}, Case{"%wait", false, true},
                          Case{"%msg [x]", true, true}, Case{"G1 X1 (a [comment])", false, false}}) {
        const ProgramLine line = parse_program_line(c.text);
        EXPECT_EQ(line.has_expression, c.expression) << c.text;
        EXPECT_EQ(line.macro_line.has_value(), c.macro) << c.text;
        if (c.expression || c.macro) {
            EXPECT_TRUE(line.words.empty()) << c.text;
            EXPECT_TRUE(line.g_codes.empty()) << c.text;
        }
    }
    const ProgramLine plain = parse_program_line("G38.2 G59.3 M30 Z-1 (probe) ; end");
    // Codes are stored as ten times their number so that decimals fit an integer: G38.2 is 382 and
    // M30 is 300.
    EXPECT_EQ(plain.g_codes, (std::vector<std::int64_t>{382, 593}));
    EXPECT_EQ(plain.m_codes, (std::vector<std::int64_t>{300}));
    EXPECT_EQ(plain.code, "G38.2 G59.3 M30 Z-1");
}

TEST(ProgramLine, InvalidUtf8IsReadAsLatin1) {
    // A lone 0xE9 byte is not valid UTF-8. As Latin-1 it is an accented e, which takes the two
    // bytes C3 A9 in the stored text.
    const ProgramLine line = parse_program_line("(caf\xe9) G0 X1");
    EXPECT_EQ(line.text, "(caf\xc3\xa9) G0 X1");
    EXPECT_EQ(line.code, "G0 X1");
}

TEST(Analysis, UnsafeLinesAreListed) {
    const Analysis a = analyse_text(
        "G10 L20 P1 X0 Y0\n"
        "G92 X0 Y0\n"
        "G28\n"
        "G53 G0 Z0\n"
        "(G28) G0 X0 ; G53\n"
        "G0 X10 Y[#1]\n");
    ASSERT_EQ(a.origin_moves.size(), 2u);
    EXPECT_EQ(a.origin_moves[0], (Entry{1, "G10 L20 P1 X0 Y0"}));
    EXPECT_EQ(a.origin_moves[1].line, 2u);
    ASSERT_EQ(a.home_returns.size(), 1u);
    EXPECT_EQ(a.home_returns[0].line, 3u);
    ASSERT_EQ(a.machine_coordinates.size(), 1u);
    EXPECT_EQ(a.machine_coordinates[0], (Entry{4, "G53 G0 Z0"}));
    ASSERT_EQ(a.expressions.size(), 1u);
    EXPECT_EQ(a.expressions[0], (Entry{6, "G0 X10 Y[#1]"}));
}

TEST(Analysis, OriginMovesSetOrForgetThePosition) {
    const Analysis g92 = analyse_text("G92 X0 Y0\nG0 Z5\n");
    ASSERT_TRUE(g92.first_position);
    EXPECT_EQ(*g92.first_position, (FirstPosition{0, 0, 2}));
    EXPECT_EQ(g92.origin_moves.size(), 1u);

    const Analysis g10 = analyse_text("G0 X1 Y1\nG10 L20 P1 X0 Y0\nG0 Z5\n");
    EXPECT_EQ(g10.first_position->line, 1u);
    // G28 leaves the position unknown, so the relative move after it counts as coming before the
    // first position.
    const Analysis home = analyse_text("G28\nG91 G0 X5\n");
    EXPECT_TRUE(home.relative_before_first_position);
}

TEST(Analysis, WorkOffsetChangesCountOnlyOtherSystems) {
    const Analysis a = analyse_text("G54\nG55\nG54\nG56\n");
    ASSERT_EQ(a.work_offset_changes.size(), 2u);
    EXPECT_EQ(a.work_offset_changes[0].line, 2u);
    EXPECT_EQ(a.work_offset_changes[1].line, 4u);
}

TEST(Analysis, RelativeStartAndFirstPosition) {
    const Analysis a = analyse_text("G91 G0 X5\nG90 G0 X0 Y0\n");
    ASSERT_TRUE(a.relative_before_first_position);
    EXPECT_EQ(*a.relative_before_first_position, (Entry{1, "G91 G0 X5"}));
    ASSERT_TRUE(a.first_position);
    EXPECT_EQ(a.first_position->line, 2u);
}

TEST(Analysis, InchProgramsAreMeasuredInMillimetres) {
    // The later G21 does not change the reported units, and the inch position is converted: 1 in
    // is 25.4 mm.
    const Analysis a = analyse_text("G20\nG0 X1 Y1\nG21\nG0 X1 Y1\n");
    EXPECT_EQ(a.units, "in");
    ASSERT_TRUE(a.first_position);
    EXPECT_DOUBLE_EQ(a.first_position->x, 25.4);
    EXPECT_DOUBLE_EQ(a.first_position->y, 25.4);
    EXPECT_EQ(analyse_text("G20\n").units, "in");
    // A program that names no unit is reported as millimetres.
    EXPECT_EQ(analyse_text("G0 X1\n").units, "mm");
}

TEST(Analysis, SpindleAndFirstCut) {
    const Analysis a = analyse_text("M3 S12000\nG1 X1 F500\nM4 S100\n");
    EXPECT_TRUE(a.spindle.driven);
    EXPECT_EQ(a.spindle.line, 1u);
    EXPECT_EQ(a.spindle.direction, "cw");
    EXPECT_EQ(a.spindle.speed, 12000.0);
    EXPECT_EQ(a.first_cut, 2u);
    EXPECT_TRUE(a.feed_before_first_cut);

    const Analysis late = analyse_text("G1 F100\nG1 Z-1\nM4\n");
    EXPECT_EQ(late.first_cut, 2u);
    EXPECT_TRUE(late.feed_before_first_cut);
    EXPECT_FALSE(late.spindle.driven);
    EXPECT_FALSE(late.spindle.line);
}

TEST(Analysis, ToolChangesAreCappedAtTwenty) {
    std::string program;
    for (int i = 0; i < 25; ++i) program += "M6\n";
    const Analysis a = analyse_text(program);
    EXPECT_EQ(a.tools.size(), 20u);
    // The list stops at 20 but the count goes on, and `truncated` names the shortened list.
    EXPECT_EQ(a.tool_changes, 25u);
    EXPECT_EQ(a.truncated, (std::vector<std::string>{"tools"}));

    // M6 without a T word has no tool number, and the fraction of T3.7 is dropped.
    const Analysis t = analyse_text("M6\nT2 M6\nT3.7 M6\n");
    ASSERT_EQ(t.tools.size(), 3u);
    EXPECT_FALSE(t.tools[0].tool);
    EXPECT_EQ(t.tools[1], (ToolChange{2, 2}));
    EXPECT_EQ(t.tools[2].tool, 3);
}

TEST(Analysis, EntryListsOverflowInOrder) {
    std::string program;
    for (int i = 0; i < 21; ++i) program += "G28\n";
    for (int i = 0; i < 21; ++i) program += "G92 X0\n";
    for (int i = 0; i < 3; ++i) program += "G28\n";
    const Analysis a = analyse_text(program);
    EXPECT_EQ(a.home_returns.size(), 20u);
    EXPECT_EQ(a.origin_moves.size(), 20u);
    EXPECT_EQ(a.truncated, (std::vector<std::string>{"homeReturns", "originMoves"}));
}

TEST(Analysis, TheLastProgramEndWins) {
    std::string program;
    for (int i = 1; i < 40; ++i) program += "G0 X1\n";
    program += "M30\n";
    for (int i = 41; i < 50; ++i) program += "\n";
    program += "M2\n";
    const Analysis a = analyse_text(program);
    ASSERT_TRUE(a.program_end);
    EXPECT_EQ(*a.program_end, (ProgramEnd{50, "M2"}));
}

TEST(Analysis, Bounds) {
    // Z moves alone give no bounds.
    EXPECT_FALSE(analyse_text("G0 Z1\nG1 Z-1\n").bounds);
    const Analysis flat = analyse_text("G0 X1 Y2\nG1 X-3 Y4\n");
    ASSERT_TRUE(flat.bounds);
    // Z is not given in this program and its bounds are 0.
    EXPECT_EQ(flat.bounds->min, (Xyz{-3, 2, 0}));
    EXPECT_EQ(flat.bounds->max, (Xyz{1, 4, 0}));

    // Start and end are the same point, which makes a full circle. Its centre is (5, 0) and its
    // radius 5, so X spans 0 to 10 and Y -5 to 5.
    const Analysis circle = analyse_text("G0 X0 Y0\nG2 X0 Y0 I5\n");
    ASSERT_TRUE(circle.bounds);
    EXPECT_DOUBLE_EQ(circle.bounds->min.x, 0.0);
    EXPECT_DOUBLE_EQ(circle.bounds->max.x, 10.0);
    EXPECT_DOUBLE_EQ(circle.bounds->min.y, -5.0);
    EXPECT_DOUBLE_EQ(circle.bounds->max.y, 5.0);
}

TEST(Analysis, ArcProgramBounds) {
    // A quarter arc counter-clockwise from (10, 0) to (0, 10) about the origin
    // reaches the 90-degree point (0, 10) only; the half arc reaches (-10, 0).
    const Analysis quarter = analyse_text("G21 G90\nG0 X10 Y0 Z2\nG1 Z-1 F200\nG3 X0 Y10 I-10 J0\n");
    ASSERT_TRUE(quarter.bounds);
    EXPECT_EQ(quarter.bounds->min, (Xyz{0, 0, -1}));
    EXPECT_EQ(quarter.bounds->max, (Xyz{10, 10, 2}));
    // Y 10 is the top of the arc and neither of its end points, so bounds taken from the end
    // points alone would miss it.
    const Analysis half = analyse_text("G0 X10 Y0\nG3 X-10 Y0 R10\n");
    EXPECT_DOUBLE_EQ(half.bounds->min.x, -10.0);
    EXPECT_DOUBLE_EQ(half.bounds->max.y, 10.0);
}

TEST(Analysis, CoordinatesThatOverflowLeaveTheAxisUnknown) {
    const std::string huge(400, '9');
    const Analysis a = analyse_text("G0 X" + huge + " Y1\nG1 X1 Y1 F100\nG2 X1 Y1 I" + huge + "\n");
    ASSERT_TRUE(a.first_position);
    EXPECT_EQ(a.first_position->line, 2u);
    ASSERT_TRUE(a.bounds);
    EXPECT_EQ(a.bounds->max.x, 1.0);
    EXPECT_EQ(a.bounds->min.y, 1.0);
}

}  // namespace
}  // namespace tessaline::job
