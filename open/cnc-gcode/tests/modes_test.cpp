/*
 * Checks the modal interpreter on single lines: how numbers become codes, what state G words leave
 * behind, which coordinate command a block holds, and the arithmetic on offsets and feeds. Codes
 * are ten times the written number, so G38.2 is 382. Lines go through tokenize_words, whose words
 * feed either apply_modal_words or the code lists that the classifiers read; offsets and feeds
 * need both the words and a modal state.
 */
#include "cnc/gcode/modes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cnc::gcode {
namespace {

// Calls chain through the second argument: after("G90", after("G91")) runs G91 first, then G90 on
// its result. No block check comes before the words are applied.
ModalState after(std::string_view line, ModalState state = {}) {
    apply_modal_words(state, tokenize_words(line));
    return state;
}

TEST(WordCode, RoundsTenTimesTheNumberHalfAwayFromZero) {
    // 0.05 gives 0.5 and becomes 1, while 0.04 gives 0.4 and becomes 0. Numbers too large for Code
    // stop at its limits, and NaN becomes 0.
    struct {
        double number;
        Code code;
    } const cases[] = {
        {1, 10},        {1.0, 10},    {38.2, 382},   {59.1, 591},  {30, 300},  {-1, -10},  {0.05, 1},
        {-0.05, -1},    {0.04, 0},    {1e300, std::numeric_limits<Code>::max()},
        {-1e300, std::numeric_limits<Code>::min()},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<Code>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(word_code(c.number), c.code) << c.number;
}

TEST(ApplyModalWords, FollowsEachModalGroup) {
    // The last motion word on a line wins, so G1 G0 leaves G0. Words that are no known motion
    // (G-1, G38.1) or hold no proper number (G1-2) leave the default G0 with code 0.
    struct {
        const char* line;
        MotionKind motion;
        Code motion_code;
    } const motions[] = {
        {"G1 G0 X5", MotionKind::G0, 0},      {"G01", MotionKind::G1, 10},     {"G1.0", MotionKind::G1, 10},
        {"G2", MotionKind::G2, 20},           {"G3", MotionKind::G3, 30},      {"G38.3", MotionKind::Probe, 383},
        {"G38.5", MotionKind::Probe, 385},    {"G80", MotionKind::Cancel, 800}, {"G-1", MotionKind::G0, 0},
        {"G1-2 G4", MotionKind::G0, 0},       {"G38.1", MotionKind::G0, 0},
    };
    for (const auto& c : motions) {
        const ModalState state = after(c.line);
        EXPECT_EQ(state.motion, c.motion) << c.line;
        EXPECT_EQ(state.motion_code, c.motion_code) << c.line;
    }

    EXPECT_EQ(after("G59.2").wcs, 592);
    EXPECT_EQ(work_offset_index(592), 5u);
    EXPECT_EQ(after("G55 G54").wcs, 540);
    EXPECT_EQ(after("G0").wcs, std::nullopt);
    EXPECT_EQ(after("G18").plane, Plane::ZX);
    EXPECT_EQ(after("G19 G17").plane, Plane::XY);
    EXPECT_TRUE(after("G20").inches);
    EXPECT_FALSE(after("G20 G21").inches);
    EXPECT_TRUE(after("G91").incremental);
    EXPECT_FALSE(after("G90", after("G91")).incremental);
    EXPECT_TRUE(after("G93").inverse_time);
    EXPECT_FALSE(after("G94", after("G93")).inverse_time);
    const ModalState before = after("G1 G20 G91 G55");
    EXPECT_EQ(after("G4 P1 G10 L2 G28 G53 G92 X1 M3", before), before);
}

TEST(CoordinateCommands, ClassifyAndFindCodes) {
    // Setting offsets and homing each outrank G53 on the same line. G30.1 stores a position, so
    // unlike G30 it counts as setting offsets.
    struct {
        const char* line;
        CoordinateCommand kind;
    } const cases[] = {
        {"G53 G92", CoordinateCommand::OffsetSetting}, {"G28 G53", CoordinateCommand::HomeReturn},
        {"G53", CoordinateCommand::MachineMove},       {"G0", CoordinateCommand::None},
        {"G43.1 Z1", CoordinateCommand::OffsetSetting}, {"G30.1", CoordinateCommand::OffsetSetting},
        {"G92.3", CoordinateCommand::OffsetSetting},   {"G30", CoordinateCommand::HomeReturn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_coordinate_command(collect_letter_codes(tokenize_words(c.line), 'G')), c.kind) << c.line;
    }
    for (const char* end : {"M2", "M02", "M30", "G0 M30"}) {
        EXPECT_TRUE(has_program_end(split_codes(tokenize_words(end)))) << end;
    }
    // The whole tenfold code must match: M2.5 is 25, not 20, and M300 is 3000, not 300.
    for (const char* other : {"M3", "M300", "M2.5", "G2"}) {
        EXPECT_FALSE(has_program_end(split_codes(tokenize_words(other)))) << other;
    }
    const auto g = collect_letter_codes(tokenize_words("G38.2 X1 G1-2 G91.1"), 'G');
    EXPECT_EQ(g, (std::vector<Code>{382, 911}));
    EXPECT_TRUE(has_g_code(g, 382));
    EXPECT_FALSE(has_g_code(g, 38));
    EXPECT_TRUE(has_motion_code(g));
    EXPECT_FALSE(has_motion_code(std::vector<Code>{911, 40}));
    // 30 is M3 here; M30 would be 300.
    EXPECT_TRUE(has_m_code(split_codes(tokenize_words("M3 S100")).m, 30));
}

// index is a flat position in WorkOffsets::values, where each system takes three places; expected
// is in millimetres even when state_line selects inches.
struct OffsetsCase {
    const char* line;
    const char* state_line;
    Vec3 machine;
    std::size_t index;
    double expected;
};

TEST(ApplyWorkOffsets, ChangesTheOffsetsTable) {
    WorkOffsets base;
    base.values[WorkOffsets::kSystems + 0] = 10;  // G54 X
    base.values[WorkOffsets::kG92 + 0] = 5;
    base.values[WorkOffsets::kToolLength] = 2;
    // L20 and G92 solve for the offset that makes the machine position read as the given value:
    // 100 - 5 (G92) - 0 = 95 for L20 X0, 50 - 10 (G54) - 0 = 40 for G92 X0, and 10 - 2 (tool) - 1
    // = 7 for G92 Z1. P0, P9 or no P picks the active system, P6.4 counts as 6, and a missing L
    // acts as L2. X-1.5-2 is no number, so the old 10 stays.
    const OffsetsCase cases[] = {
        {"G10 L2 P2 X1", "G20", {0, 0, 0}, WorkOffsets::kSystems + 3, 25.4},
        {"G10 L20 P1 X0", "", {100, 0, 0}, WorkOffsets::kSystems + 0, 95},
        {"G10 L20 P1 Z1", "", {0, 0, 50}, WorkOffsets::kSystems + 2, 47},
        {"G10 L2 P0 X3", "G56", {0, 0, 0}, WorkOffsets::kSystems + 6, 3},
        {"G10 L2 P9 X3", "G56", {0, 0, 0}, WorkOffsets::kSystems + 6, 3},
        {"G10 P6.4 X3", "", {0, 0, 0}, WorkOffsets::kSystems + 15, 3},
        {"G10 L2 P1 X3", "G59.3", {0, 0, 0}, WorkOffsets::kSystems + 0, 3},
        {"G10 L2 X7", "G59.3", {0, 0, 0}, WorkOffsets::kSystems + 15, 7},
        {"G92 X0", "", {50, 0, 0}, WorkOffsets::kG92 + 0, 40},
        {"G92 Z1", "", {0, 0, 10}, WorkOffsets::kG92 + 2, 7},
        {"G92.1", "", {0, 0, 0}, WorkOffsets::kG92 + 0, 0},
        {"G43.1 Z1.5", "", {0, 0, 0}, WorkOffsets::kToolLength, 1.5},
        {"G43.1", "", {0, 0, 0}, WorkOffsets::kToolLength, 0},
        {"G49", "", {0, 0, 0}, WorkOffsets::kToolLength, 0},
        {"G28.1", "", {1, 2, 3}, WorkOffsets::kG28 + 1, 2},
        {"G30.1", "", {1, 2, 3}, WorkOffsets::kG30 + 2, 3},
        {"G10 L2 P1 X-1.5-2", "", {0, 0, 0}, WorkOffsets::kSystems + 0, 10},
    };
    for (const auto& c : cases) {
        WorkOffsets offsets = base;
        const auto words = tokenize_words(c.line);
        apply_work_offsets(offsets, words, collect_letter_codes(words, 'G'), after(c.state_line), c.machine);
        EXPECT_DOUBLE_EQ(offsets.values[c.index], c.expected) << c.line;
    }
}

TEST(WorkOffset, AddsSystemG92AndToolLength) {
    WorkOffsets offsets;
    offsets.values[WorkOffsets::kSystems + 3 * 5 + 2] = 1;
    offsets.values[WorkOffsets::kG92 + 2] = 2;
    offsets.values[WorkOffsets::kToolLength] = 4;
    // The tool length adds to Z alone: 1 + 2 + 4 = 7, and 2 + 4 = 6 without a selected system.
    EXPECT_EQ(work_offset(offsets, 592), (Vec3{0, 0, 7}));
    EXPECT_EQ(work_offset(offsets, std::nullopt), (Vec3{0, 0, 6}));
}

TEST(FeedRateOfBlock, FollowsUnitsAndInverseTime) {
    const ModalState mm;
    const ModalState inches = after("G20");
    const ModalState inverse = after("G93");
    // Inches become millimetres, 100 * 25.4 = 2540, but an inverse-time F is not a length and
    // stays 2 even under G20.
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G1 F100"), inches, inches, 0), 2540);
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G1 F2"), inverse, inverse, 0), 2);
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G20 G93 F2"), mm, after("G20 G93"), 0), 2);
    // Leaving inverse time without an F gives 0, since the old number meant something else.
    // Otherwise a missing or malformed F keeps the 7 passed in.
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G94 G1 X1"), inverse, mm, 7), 0);
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G1 X1"), mm, mm, 7), 7);
    EXPECT_DOUBLE_EQ(feed_rate_of_block(tokenize_words("G1 X1 F1-2"), mm, mm, 7), 7);
}

TEST(MotionCodeText, NamesEveryMotion) {
    EXPECT_EQ(motion_code_text(MotionKind::G0, 0), "G0");
    EXPECT_EQ(motion_code_text(MotionKind::G3, 30), "G3");
    EXPECT_EQ(motion_code_text(MotionKind::Cancel, 800), "G80");
    EXPECT_EQ(motion_code_text(MotionKind::Probe, 382), "G38.2");
    EXPECT_EQ(motion_code_text(MotionKind::Probe, 385), "G38.5");
}

}  // namespace
}  // namespace cnc::gcode
