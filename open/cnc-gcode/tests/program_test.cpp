// Whole programs through the line functions, the block check, the modal
// interpreter, the work offsets and the arc geometry, the way the job
// library reads a program line by line.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "cnc/gcode/arc.hpp"
#include "cnc/gcode/block_check.hpp"
#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/modes.hpp"

namespace cnc::gcode {
namespace {

// What a run leaves behind. machine is in machine coordinates and millimetres, offsets included,
// unlike the arcs. lines_checked counts refused lines too, and end_line stays 0 when no program
// end is met.
struct ProgramRun {
    ModalState state;
    WorkOffsets offsets;
    Vec3 machine{};
    double feed = 0;
    std::vector<std::pair<int, int>> errors;  // line number, GRBL error
    std::vector<ArcGeometry> arcs;            // in work coordinates, millimetres
    int lines_checked = 0;
    int end_line = 0;
};

// Takes each line through decoding, the block check, the modal state and the feed, then either
// into the offsets or into a move. A refused line is recorded and leaves state, feed and position
// as they were. A program end is noted but does not stop the reading.
ProgramRun run_program(std::string_view program) {
    ProgramRun run;
    int number = 0;
    while (!program.empty()) {
        const std::size_t newline = program.find('\n');
        const std::string_view bytes = program.substr(0, newline);
        // The last line may lack its newline: npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        program.remove_prefix(newline == std::string_view::npos ? program.size() : newline + 1);
        // Counted before any skip, so that errors carry the line's place in the program.
        ++number;

        const LineText text = decode_line_text(bytes);
        if (parse_macro_line(text)) continue;
        const std::string code = strip_comments(text);
        if (code.empty() || code.front() == '$') continue;
        const std::vector<Word> words = tokenize_words(code);
        if (words.empty()) continue;
        ++run.lines_checked;
        if (auto checked = scan_block(code, words, run.state, run.feed); !checked) {
            run.errors.emplace_back(number, checked.error());
            continue;
        }

        // feed_rate_of_block needs the modes from before and after the block, so the old state is
        // copied before the words change it.
        const ModalState previous = run.state;
        apply_modal_words(run.state, words);
        run.feed = feed_rate_of_block(words, previous, run.state, run.feed);
        const BlockCodes codes = split_codes(words);
        if (has_program_end(codes)) run.end_line = number;
        // Axis words here are offset values, not targets; without the continue, G92 X0 Y0 would
        // also move the machine.
        if (classify_coordinate_command(codes.g) == CoordinateCommand::OffsetSetting) {
            apply_work_offsets(run.offsets, words, codes.g, run.state, run.machine);
            continue;
        }

        const double scale = run.state.inches ? 25.4 : 1.0;
        // Read after the modal words are applied, so G55 G0 X1 already moves in G55.
        const Vec3 offset = work_offset(run.offsets, run.state.wcs);
        const Vec3 start = run.machine;
        const auto given = last_xyz_words(words);
        ArcWords arc_words;
        arc_words.clockwise = run.state.motion == MotionKind::G2;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!given[axis]) continue;
            arc_words.has_axis[axis] = true;
            const double value = *given[axis] * scale;
            // An incremental value is a distance and takes no offset; an absolute one is a work
            // position. With G54 X at 10, an absolute X1 in inches gives 25.4 + 10 = 35.4.
            run.machine[axis] = run.state.incremental ? run.machine[axis] + value : value + offset[axis];
        }
        const bool any_axis = given[0] || given[1] || given[2];
        // Motion is modal, so a line such as G17 G20 after a G3 would be taken for an arc if axis
        // words were not required.
        if (any_axis && (run.state.motion == MotionKind::G2 || run.state.motion == MotionKind::G3)) {
            // A missing word stays nullopt instead of becoming 0, so that arc_geometry can tell I0
            // from no I.
            auto scaled = [&](char letter) -> std::optional<double> {
                const auto value = last_word_value(words, letter);
                return value ? std::optional(*value * scale) : std::nullopt;
            };
            arc_words.i = scaled('I');
            arc_words.j = scaled('J');
            arc_words.k = scaled('K');
            arc_words.r = scaled('R');
            const Vec3 work_start{start[0] - offset[0], start[1] - offset[1], start[2] - offset[2]};
            const Vec3 work_end{run.machine[0] - offset[0], run.machine[1] - offset[1], run.machine[2] - offset[2]};
            const auto arc = arc_geometry(run.state.plane, false, work_start, work_end, arc_words);
            EXPECT_TRUE(arc) << "line " << number;
            if (arc) run.arcs.push_back(*arc);
        }
    }
    return run;
}

TEST(Program, UnitsDistanceModesArcsInEveryPlaneAndOffsets) {
    const ProgramRun run = run_program(
        "%msg start\n"                      // 1
        "G21 G90 G17 G54 (metric)\n"        // 2
        "G10 L2 P1 X10 Y20 Z0\n"            // 3
        "G0 X0 Y0 Z5\n"                     // 4
        "G1 Z0 F300\n"                      // 5
        "G2 X10 Y0 I5 J0\n"                 // 6  XY, clockwise half
        "G91 G3 X-10 Y0 R5\n"               // 7  back, counter-clockwise, incremental
        "G90 G18 G2 X10 Z0 I5 K0\n"         // 8  ZX
        "G19 G3 Y10 Z0 J5 K0\r\n"           // 9  YZ
        "\n"                                // 10
        "G17 G20 ; inches\n"                // 11
        "N100 G1 X1 Y1 (inch move)\n"       // 12
        "G92 X0 Y0\n"                       // 13
        "G21 G0 X5\n"                       // 14
        "G1 X6 F-1\n"                       // 15 refused: no positive feed
        "G43.1 X1\n"                        // 16 refused: tool length on X
        "G92.1\n"                           // 17
        "G10 L20 P2 X0\n"                   // 18
        "G55 G0 X1\n"                       // 19
        "$H\n"                              // 20
        "G38.2 Z-10 F100\n"                 // 21
        "M30\n");                           // 22

    EXPECT_EQ(run.errors, (std::vector<std::pair<int, int>>{{15, 22}, {16, 37}}));
    // 22 lines less the macro, the empty line and $H make 19; the two refused lines count.
    EXPECT_EQ(run.lines_checked, 19);
    EXPECT_EQ(run.end_line, 22);

    ModalState expected;
    expected.wcs = 550;
    expected.motion = MotionKind::Probe;
    expected.motion_code = 382;
    EXPECT_EQ(run.state, expected);
    EXPECT_EQ(motion_code_text(run.state.motion, run.state.motion_code), "G38.2");
    EXPECT_DOUBLE_EQ(run.feed, 100);

    EXPECT_EQ(run.offsets.system(0), (Vec3{10, 20, 0}));
    EXPECT_NEAR(run.offsets.system(1)[0], 40.4, 1e-9);
    EXPECT_EQ(run.offsets.g92(), (Vec3{0, 0, 0}));
    EXPECT_NEAR(run.machine[0], 41.4, 1e-9);
    EXPECT_NEAR(run.machine[1], 45.4, 1e-9);
    EXPECT_NEAR(run.machine[2], -10, 1e-9);

    ASSERT_EQ(run.arcs.size(), 4u);
    // Clockwise sweeps are negative. Centres follow the plane's own axis order, Z first in ZX, so
    // I5 K0 becomes {0, 5}.
    const struct {
        Plane plane;
        double sweep;
        std::array<double, 2> centre;
    } arcs[] = {
        {Plane::XY, -std::numbers::pi, {5, 0}},
        {Plane::XY, std::numbers::pi, {5, 0}},
        {Plane::ZX, -std::numbers::pi, {0, 5}},
        {Plane::YZ, std::numbers::pi, {5, 0}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.arcs[i].plane, arcs[i].plane) << i;
        EXPECT_NEAR(run.arcs[i].sweep, arcs[i].sweep, 1e-12) << i;
        EXPECT_NEAR(run.arcs[i].centre[0], arcs[i].centre[0], 1e-12) << i;
        EXPECT_NEAR(run.arcs[i].centre[1], arcs[i].centre[1], 1e-12) << i;
        EXPECT_NEAR(run.arcs[i].radius, 5, 1e-12) << i;
    }
    // The ZX half circle bulges to negative Z; the YZ one to negative Z too
    // (counter-clockwise from Y = 0 to Y = 10 about Y = 5 in the YZ plane).
    EXPECT_NEAR(arc_points(run.arcs[2]).min[2], -5, 1e-12);
    EXPECT_NEAR(arc_points(run.arcs[3]).min[2], -5, 1e-12);
    // A chord over angle a strays 5 * (1 - cos(a / 2)) from the circle; 0.01 allows about 0.1265
    // rad, and pi / 0.1265 = 24.8 rounds up to 25.
    EXPECT_EQ(arc_segment_count(run.arcs[0], 0.01), 25u);
}

TEST(Program, InverseTimeAndImplicitMotion) {
    const ProgramRun run = run_program(
        "G1 X1 F100\n"     // 1
        "X2\n"             // 2 implicit G1, modal feed
        "G93 X3 F2\n"      // 3
        "X4\n"             // 4 refused: inverse time needs F on each block
        "G94 X5\n"         // 5 refused: the feed must be given again
        "G94 X5 F50\n"     // 6
        "G80 X1\n"         // 7 refused: axis words with G80
        "G80\n"            // 8
        "X1\n");           // 9 refused too: motion is cancelled
    EXPECT_EQ(run.errors, (std::vector<std::pair<int, int>>{{4, 22}, {5, 22}, {7, 31}, {9, 31}}));
    EXPECT_DOUBLE_EQ(run.machine[0], 5);
    EXPECT_EQ(run.state.motion, MotionKind::Cancel);
    EXPECT_DOUBLE_EQ(run.feed, 50);
}

// A lone 0xb0 byte is not valid UTF-8, yet inside a comment it must not cost the line its motion.
// Ending at X2 without errors shows that both lines passed.
TEST(Program, Latin1LinesAreReadLikeAnyOther) {
    const ProgramRun run = run_program("G1 X1 F100 (\xb0 Latin-1 degree)\nG1 X2 (\xc2\xb0 UTF-8)\n");
    EXPECT_TRUE(run.errors.empty());
    EXPECT_DOUBLE_EQ(run.machine[0], 2);
}

}  // namespace
}  // namespace cnc::gcode
