/*
 * Runs single blocks through the block check and compares the error number it predicts, with 0
 * standing for a pass. The helpers strip comments, tokenize, and scan against a given modal state
 * and feed, so a case can act as if earlier blocks had set a motion mode or inverse time. The
 * remaining tests cover the lookups for G code groups and word letters.
 */
#include "cnc/gcode/block_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cnc::gcode {
namespace {

// The block check as the job library runs it: comments stripped, words
// tokenized, the state and feed of the blocks before.
std::expected<void, int> check(std::string_view line, const ModalState& state = {}, double feed = 0) {
    // The text and its words both come from the stripped line, so the scan sees them in agreement.
    const std::string text = strip_comments(line);
    return scan_block(text, tokenize_words(text), state, feed);
}

int result_of(std::string_view line, const ModalState& state = {}, double feed = 0) {
    const auto result = check(line, state, feed);
    return result ? 0 : result.error();
}

TEST(ScanBlock, PredictsGrblErrors) {
    ModalState after_g1;
    after_g1.motion = MotionKind::G1;
    // Codes are stored times ten, so G1 is 10 and G38.1 is 381. This field and motion are set
    // together to describe the same mode.
    after_g1.motion_code = 10;
    ModalState inverse = after_g1;
    inverse.inverse_time = true;
    ModalState arc = after_g1;
    arc.motion = MotionKind::G2;
    arc.motion_code = 20;

    // Omitted fields fall back to a default state, in which G0 is active, and a feed of 0. The
    // order of checks shows where two errors apply: G0 and G1 share a modal group, yet the block
    // gives 24 for two commands that claim the axis words, not 21 for the shared group. G90 with
    // G91 claims no axes and gives 21.
    struct {
        const char* block;
        int error;  // 0 passes
        ModalState state = {};
        double feed = 0;
    } const cases[] = {
        {"G1 X10", 22},
        {"G1 X10 F100", 0},
        {"X10", 0, after_g1, 100},
        {"X10", 22, after_g1, 0},
        {"X10", 0},  // G0 needs no feed
        {"G0 G1 X1", 24},
        {"G90 G91", 21},
        {"G28 G92 X0", 24},
        {"G4 G53", 21},
        {"X1 X2", 25},
        {"G1.5 X1", 23},
        {"G41", 20},
        {"G38", 20},
        {"G38.1", 20},
        {"G64", 20},
        {"G-1", 20},
        {"A10", 20},
        {"M6", 0},
        {"M6 M6", 0},
        {"M3 M5", 21},
        {"M3 M8 M30", 0},
        {"M62", 20},
        {"M3.5", 23},
        {"G4", 28},
        {"G4 P1", 0},
        {"G10 L2 P1 X0", 0},
        {"G10 L20 P0 Z0", 0},
        {"G10 L3 P1 X0", 20},
        {"G10 L2 P7 X0", 29},
        {"G10 L2 P1.5 X0", 29},
        {"G10 L2 P-1 X0", 29},
        {"G10 L2 X0", 28},
        {"G10 P1 X0", 28},
        {"G10 L2 P1", 26},
        {"G92", 26},
        {"G92 X0", 0},
        {"G28", 0},
        {"G30 Z5", 0},
        {"G53 G0 X1", 0},
        {"G53 G2 X1", 30},
        {"G53 X1", 30, arc, 100},
        {"G80 X1", 31},
        {"G80", 0},
        {"G43.1 X1", 37},
        {"G43.1 Z1", 0},
        {"G49", 0},
        {"G0 X1 R5", 36},
        {"G0 X1 P2", 36},
        {"G1 X1 L2 F10", 36},
        {"G2 X1 I1 F100", 0},
        {"G2 F100", 26},
        {"X1 I1", 0, arc, 100},
        {"G2 X1 I1", 22},
        {"G1 X1", 22, inverse, 100},   // inverse time wants F on every block
        {"G1 X1 F2", 0, inverse, 0},
        {"G94 G1 X1", 22, inverse, 100},  // the feed of inverse time is no feed per minute
        {"G1 X1 F0", 22, after_g1, 100},
        {"G38.2 Z-5 F50", 0},
        {"G59.1", 23},
        {"G54 G59", 21},
        {"G17 G91.1 G93 G20 G40 G49 G54 G61", 0},
        {"N10 G0 X1", 0},
        {"G0 N5 X1 N6", 0},  // the first N is the line number
        {"G0 N5 X1 N6 N7", 25},
        {"X1.", 0},
        {"X1..", 1},
        {"X", 2},
        {"1X", 1},
        {"X+-1", 2},
        {"X-.5", 0},
        {"G0 X1 (comment) ; tail", 0},
        {"/G0 X1", 0},
        {"G0 X\u00a01", 0},
        {"G0 X1 #", 1},
        {"G0 X\xc3\xa9", 2},
        {"\xb0", 1},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(result_of(c.block, c.state, c.feed), c.error) << c.block;
}

// The block would change units, distance mode and motion if it were run, so a check that also
// applied it would show up here.
TEST(ScanBlock, LeavesTheStateAlone) {
    const ModalState state;
    const std::string text = "G20 G91 G2 X1 I1 F100";
    EXPECT_TRUE(scan_block(text, tokenize_words(text), state, 0));
    EXPECT_EQ(state, ModalState{});
}

// G80 shares group 1 with the motions but claims no axis words, which is why G80 with X is an
// error of its own.
TEST(GCodeGroup, MatchesTheTable) {
    EXPECT_EQ(g_code_group(0), (GCodeGroup{1, AxisCommand::Motion}));
    EXPECT_EQ(g_code_group(800), (GCodeGroup{1, AxisCommand::None}));
    EXPECT_EQ(g_code_group(921), (GCodeGroup{0, AxisCommand::None}));
    EXPECT_EQ(g_code_group(280), (GCodeGroup{0, AxisCommand::NonModal}));
    EXPECT_EQ(g_code_group(911), (GCodeGroup{4, AxisCommand::None}));
    EXPECT_EQ(g_code_group(490), (GCodeGroup{8, AxisCommand::ToolLength}));
    EXPECT_EQ(g_code_group(590), (GCodeGroup{12, AxisCommand::None}));
    EXPECT_EQ(g_code_group(610), (GCodeGroup{13, AxisCommand::None}));
    // A decimal on a whole code that exists, such as G59.1 or G17.1, gives 23; a code unknown as a
    // whole, such as G41, gives 20. Since plain G38 is unknown, G38.1 gives 20 as well.
    for (Code code : {591, 15, 171, 922, 611}) EXPECT_EQ(g_code_group(code).error(), 23) << code;
    for (Code code : {410, 380, 381, 640, -10, -15, 432}) EXPECT_EQ(g_code_group(code).error(), 20) << code;
}

TEST(WordLetters, IndexAndFirstPresent) {
    EXPECT_EQ(word_letter_index('F'), 0u);
    EXPECT_EQ(word_letter_index('Z'), 12u);
    // G may appear several times in a block, so it has no place among the letters tracked by one
    // bit each.
    EXPECT_EQ(word_letter_index('G'), std::nullopt);
    const std::uint32_t mask = (1u << *word_letter_index('R')) | (1u << *word_letter_index('J'));
    // Both R and J are set, and J comes first in the letters asked for.
    EXPECT_EQ(first_present_letter("IJKR", mask), 'J');
    EXPECT_EQ(first_present_letter("XYZ", mask), std::nullopt);
}

}  // namespace
}  // namespace cnc::gcode
