/*
 * Checks the text layer in three stages: editing the words of one line, writing a list of points
 * as program lines, and splitting byte streams into lines. The editing tests parse a line, change
 * its words and render it again, which drops comments and line numbers. The segment tests build on
 * that, since the first line written is the source line edited and the later ones are made new.
 * The stream tests repeat the same text with different split points, because the result must not
 * depend on how the bytes arrive.
 */
#include "tessaline/job/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <tessaline/testing/byte_streams.hpp>
#include "tessaline/job/byte_io.hpp"
#include "tessaline/job/estimate_sink.hpp"

namespace tessaline::job {
namespace {

// Runs one edit from parsing to rendering. It expects the edit to mark the words as changed, so it
// does not suit a case where the word should stay as it was.
std::string edited(std::string_view source, char letter, double value, unsigned decimals = 3) {
    LineWords words = words_of_line(parse_program_line(source));
    set_word(words, letter, value, decimals);
    EXPECT_TRUE(words.changed);
    return render_words(words);
}

TEST(LineWords, SetWordKeepsAxisOrderAndOtherWordsInPlace) {
    struct Case {
        const char* source;
        char letter;
        double value;
        const char* expected;
    };
    // The rows fix where a word goes and how it is written. A missing axis is placed by X, Y, Z
    // order among the axes present, or at the end if there are none. Of a repeated letter the last
    // is edited, as in X1 X2 to X1 X7. A value of -0.0004 rounds to 0 and is written without a
    // minus sign.
    const Case cases[] = {
        {"G1 Y2 Z3", 'X', 1.5, "G1 X1.5 Y2 Z3"},
        {"G1 X1 Z3", 'Y', 2, "G1 X1 Y2 Z3"},
        {"G1 X1", 'Z', -0.25, "G1 X1 Z-0.25"},
        {"G1 X1 Y2", 'F', 300, "G1 X1 Y2 F300"},
        {"G0 X1 X2", 'X', 7, "G0 X1 X7"},
        {"G1 Z1 F100", 'Y', 2, "G1 Y2 Z1 F100"},
        {"G1 F100 X1", 'Z', 2, "G1 F100 X1 Z2"},
        {"G1 F100", 'X', 12.34567, "G1 F100 X12.346"},
        {"G1 X5", 'X', -0.0004, "G1 X0"},
        {"/G1 X1 (cut)", 'X', 2, "/G1 X2"},
        {"N10 G1 X1 ; note", 'X', 10, "G1 X10"},
    };
    for (const Case& c : cases) EXPECT_EQ(edited(c.source, c.letter, c.value), c.expected) << c.source;
    EXPECT_EQ(edited("G1 X1", 'X', 1.23456, 4), "G1 X1.2346");
}

TEST(LineWords, MotionWordAndRemoval) {
    // Sets the motion word before removing letters; an empty motion skips the first step, so that
    // removal can be tried alone.
    auto rendered = [](std::string_view source, std::string_view motion, std::string_view remove) {
        LineWords words = words_of_line(parse_program_line(source));
        if (!motion.empty()) set_motion_word(words, motion);
        remove_words(words, remove);
        return render_words(words);
    };
    EXPECT_EQ(rendered("G2 X1 Y1 I1 J0", "G1", "IJKRP"), "G1 X1 Y1");
    EXPECT_EQ(rendered("X1 Y1", "G1", ""), "G1 X1 Y1");
    // G90 is not a motion word, so G1 replaces the G3 behind it and leaves G90 in place. The next
    // row shows that G03.0 is recognised by its value, not its spelling.
    EXPECT_EQ(rendered("G90 G3 X1", "G1", ""), "G90 G1 X1");
    EXPECT_EQ(rendered("G90 G03.0 X1", "G1", ""), "G90 G1 X1");
    EXPECT_EQ(rendered("G17 G02 X1 R2 P1", "G1", "IJKRP"), "G17 G1 X1");

    LineWords words = words_of_line(parse_program_line("G1 X1"));
    // Removing letters that the line does not have must leave it unmarked.
    remove_words(words, "IJ");
    EXPECT_FALSE(words.changed);
    EXPECT_EQ(render_words(LineWords{{}, true, true}), "/");
    EXPECT_EQ(render_words(LineWords{}), "");
}

TEST(LineWords, PrefixMotion) {
    using cnc::gcode::MotionKind;
    // The second member of a motion word is the G number times ten: 10 gives G1 and 382 gives
    // G38.2.
    EXPECT_EQ(prefix_motion(MotionWord{MotionKind::G1, 10}, "X5 Y2"), "G1 X5 Y2");
    EXPECT_EQ(prefix_motion(MotionWord{MotionKind::Probe, 382}, "Z-5"), "G38.2 Z-5");
    EXPECT_EQ(prefix_motion(std::nullopt, "X5 (as is)"), "X5 (as is)");
    const ChainLine line{"X1", {LineKind::Link, 3, 0}};
    EXPECT_EQ(prefix_motion(MotionWord{MotionKind::G2, 20}, line), (ChainLine{"G2 X1", {LineKind::Link, 3, 0}}));
}

TEST(Rounding, ReadsBackTheWrittenNumber) {
    // Exact comparison is intended: the result must be the very double that the written digits
    // read back as, not merely one close to it.
    EXPECT_EQ(round_to_decimals(3, 1.23456), 1.235);
    EXPECT_EQ(round_to_decimals(4, 1.23456), 1.2346);
    EXPECT_EQ(round_to_decimals(3, -0.0004), 0.0);
    EXPECT_TRUE(std::isinf(round_to_decimals(3, INFINITY)));
    // With the flag set the millimetres are divided by 25.4 before rounding, so 25.4 and 50.8
    // become 1 and 2.
    EXPECT_EQ(round_point_to_decimals(4, true, 25.4, 50.8), (std::array<double, 2>{1.0, 2.0}));
}

// The request keeps only the address of the line, so the line must outlive it; pass a named
// variable, not a temporary.
SegmentRequest request_for(const ProgramLine& line, Point3 start, bool relative = false) {
    SegmentRequest request;
    request.line = &line;
    request.start = start;
    request.relative = relative;
    return request;
}

TEST(WriteSegments, FirstLineIsTheSourceLineEdited) {
    const ProgramLine line = parse_program_line("G1 X10 Y0 F100 (cut)");
    const SegmentRequest request = request_for(line, {0, 0, 1});
    const auto lines = write_segments(request, {{5, 0, 1.5}, {10, 0, 2}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "G1 X5 Y0 Z1.5 F100");  // Z added since it moved
    EXPECT_EQ(lines[1], "G1 X10 Y0 Z2");
    EXPECT_TRUE(write_segments(request, {}).empty());

    // A value that equals the written one stays as written; an absent axis
    // that did not move is not added.
    const ProgramLine same = parse_program_line("G1 X10.000 Y0");
    EXPECT_EQ(write_segments(request_for(same, {0, 0, 1}), {{10, 0, 1}}), std::vector<std::string>{"G1 X10.000 Y0"});
    // An unknown start axis is always written.
    SegmentRequest unknown = request_for(same, {0, 0, 0});
    // Z equals the start value, which would normally leave it out. Marking it unknown forces Z0 to
    // be written.
    unknown.known = {true, true, false};
    EXPECT_EQ(write_segments(unknown, {{10, 0, 0}}), std::vector<std::string>{"G1 X10.000 Y0 Z0"});
}

TEST(WriteSegments, ArcBecomesStraightLines) {
    const ProgramLine line = parse_program_line("G2 X10 Y0 I5 J0 F200");
    SegmentRequest request = request_for(line, {0, 0, 0});
    request.remove_letters = "IJKRP";
    request.set_motion = "G1";
    const auto lines = write_segments(request, {{5, 5, 0}, {10, 0, 0}});
    EXPECT_EQ(lines, (std::vector<std::string>{"G1 X5 Y5 F200", "G1 X10 Y0 Z0"}));
}

TEST(WriteSegments, RelativeStepsAddUpToTheRoundedEnd) {
    const ProgramLine line = parse_program_line("G91 G1 X1");
    const Point3 start{0.0004, 0, 0};
    std::vector<Point3> points;
    // Seven steps of 1/7 show the rounding problem: each rounds to 0.143, and seven of those make
    // 1.001. Taking differences between rounded positions gives six steps of 0.143 and one of
    // 0.142, exactly 1.
    for (int k = 1; k <= 7; ++k) points.push_back({0.0004 + k * (1.0 / 7.0), 0, 0});
    const auto lines = write_segments(request_for(line, start, true), points);
    ASSERT_EQ(lines.size(), 7u);
    double sum = 0;
    for (const auto& text : lines) {
        const ProgramLine parsed = parse_program_line(text);
        for (const auto& word : parsed.words) {
            if (word.letter == 'X') sum += *word.number;
        }
    }
    EXPECT_NEAR(sum, round_to_decimals(3, points.back()[0]) - round_to_decimals(3, start[0]), 1e-12);
    // A relative first line without a Y word gains none for a zero step.
    EXPECT_EQ(lines[0].find('Y'), std::string::npos);
}

TEST(WriteSegments, InverseTimeFeedIsSharedByLength) {
    const ProgramLine line = parse_program_line("G93 G1 X4 F60");
    SegmentRequest request = request_for(line, {0, 0, 0});
    request.inverse_time = true;
    request.feed = 60;
    EXPECT_EQ(write_segments(request, {{4, 0, 0}}), std::vector<std::string>{"G93 G1 X4 F60"});
    // Under G93 F is the inverse of the time for a line, so each piece needs its own: 60 * 4 / 1 =
    // 240 for the first 1 mm and 60 * 4 / 3 = 80 for the other 3 mm. The times 1/240 and 1/80 add
    // up to the original 1/60.
    EXPECT_EQ(write_segments(request, {{1, 0, 0}, {4, 0, 0}}),
              (std::vector<std::string>{"G93 G1 X1 F240", "G1 X4 Y0 Z0 F80"}));
}

TEST(CutStraightMove, PointsAtMultiplesOfTheMaximum) {
    struct Case {
        Point3 start, target;
        double maximum;
        std::vector<double> xs;
    };
    // Cuts lie at whole multiples of the maximum and the rest falls to the last piece: 10 mm at 3
    // gives 3, 6, 9, 10. A maximum of zero or less means no cut, and a move of no length still
    // gives its one point.
    const Case cases[] = {
        {{0, 0, 0}, {10, 0, 0}, 5, {5, 10}},
        {{0, 0, 0}, {10, 0, 0}, 3, {3, 6, 9, 10}},
        {{0, 0, 0}, {10, 0, 0}, 0, {10}},
        {{0, 0, 0}, {10, 0, 0}, -1, {10}},
        {{2, 0, 0}, {2, 0, 0}, 1, {2}},
        {{0, 0, 0}, {1, 0, 0}, 5, {1}},
        {{0, 0, 0}, {12, 0, 0}, 2, {2, 4, 6, 8, 10, 12}},
    };
    for (const Case& c : cases) {
        const auto points = cut_straight_move(c.start, c.target, c.maximum);
        ASSERT_EQ(points.size(), c.xs.size()) << c.maximum;
        for (std::size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(points[i][0], c.xs[i], 1e-12);
        // The last point must be the target itself, not a sum of steps that could miss it by a
        // rounding error.
        EXPECT_EQ(points.back(), c.target);
    }
    // Bounded however small the maximum.
    EXPECT_LE(cut_straight_move({0, 0, 0}, {1e20, 0, 0}, 1).size(), kMaxStraightCutPoints + 1);
    EXPECT_LE(cut_straight_move({0, 0, 0}, {1, 0, 0}, 1e-9).size(), kMaxStraightCutPoints + 1);
}

TEST(EstimateSink, LineEndsAcrossWrites) {
    const std::string text = "G1 X1 F600\r\nG1 X2";
    // Tries every split, including the one between CR and LF, where the LF arriving in the second
    // write must not count as another line.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        EstimateSink sink(EstimateSettings{});
        ASSERT_TRUE(sink.write_all(text.substr(0, split)));
        ASSERT_TRUE(sink.write_all(text.substr(split)));
        EXPECT_EQ(sink.lines_fed(), 1u) << split;
        EXPECT_EQ(sink.pending(), "G1 X2");
        // Taking the estimate also feeds the unfinished last line, which is why the count goes
        // from 1 to 2.
        const Estimate estimate = sink.take_estimate();
        EXPECT_EQ(sink.lines_fed(), 2u);
        EXPECT_EQ(estimate.last_line, 2u);
    }
    EstimateSink blank(EstimateSettings{});
    ASSERT_TRUE(blank.write_all("\n\n\r\r\n"));
    EXPECT_EQ(blank.lines_fed(), 0u);
    ASSERT_TRUE(blank.write_all(" \t \n"));
    EXPECT_EQ(blank.lines_fed(), 0u);
    EXPECT_EQ(blank.pending(), "");
    EXPECT_TRUE(blank.flush());
}

TEST(LineReader, EndsAtLfCrLfAndLoneCr) {
    const std::string text = "a\nb\r\nc\rd\r\r\ne";
    // A chunk of 1 delivers CR and LF in separate reads, so the reader has to look past a CR
    // before it can end the line.
    for (std::size_t chunk : {1u, 2u, 3u, 100u}) {
        LineReader reader(std::make_unique<tessaline::testing::ChunkedReader>(
            text, tessaline::testing::ReadShape{.chunk = chunk, .interrupts = true}));
        std::vector<std::string> lines;
        for (;;) {
            auto line = reader.next_program_line();
            ASSERT_TRUE(line);
            // The outer result tells of a read failure, the inner one of the end of the input.
            if (!*line) break;
            lines.emplace_back(**line);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\r\n", "c\r", "d\r", "\r\n", "e"})) << chunk;
    }
    EXPECT_EQ(without_terminator("x\r\n"), "x");
    // Only one terminator is taken off, so an empty line behind the first survives.
    EXPECT_EQ(without_terminator("x\n\n"), "x\n");
}

}  // namespace
}  // namespace tessaline::job
