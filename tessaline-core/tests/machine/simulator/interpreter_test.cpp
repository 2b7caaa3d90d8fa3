/*
 * Sends G-code and "$" lines to a simulated GRBL machine as text, checks the replies, and reads
 * the machine's own fields where a reply cannot show the effect. A SimHarness opens at machine
 * position (-560, -380, -60) with G54 at (-560, -380, -70), so the work position is (0, 0, 10),
 * and many expected numbers build on that. Simulated time moves in `run`, not in `send`, so a
 * fresh move stays in `grbl.motions` with `grbl.planned` already at its end. Modal state, offsets
 * and settings persist inside one harness, so the order of lines matters, and the tables of
 * machine lines build a new harness per row.
 */
#include "machine/simulator/interpreter.hpp"

#include "sim_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaline::simulator {
namespace {

using testing::SimHarness;
using ::testing::ElementsAre;

using Lines = std::vector<std::string>;

// The 35 lines are 34 settings and the closing "ok". Rows are found by index, not by setting
// number: index 11 holds $20 and index 33, the last row, holds $132. Adding or removing a default
// setting shifts these indexes.
TEST(SimInterpreter, SettingsListTheDefaultRows) {
    SimHarness sim;
    auto lines = sim.send_lines("$$\n");
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines.front(), "$0=10");
    EXPECT_EQ(lines[11], "$20=1");
    EXPECT_EQ(lines[33], "$132=100.000");
    EXPECT_EQ(lines.back(), "ok");
}

// One harness runs through the whole test, so an expected state also carries what earlier lines
// left behind, such as the feed of 1500.5 that outlives the program end.
TEST(SimInterpreter, ParserStateFollowsTheModalWords) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("$G\n"), ElementsAre("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"));
    // Numbers are printed in plain decimal form without padding, so even a feed this small must
    // not turn into an exponent or be rounded to 0.
    EXPECT_THAT(sim.send_lines("G1 F0.00001\n"), ElementsAre("ok"));
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F0.00001 S0]");
    EXPECT_THAT(sim.send_lines("G1 F1500.5\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$G\n"), ElementsAre("[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F1500.5 S0]", "ok"));
    EXPECT_THAT(sim.send_lines("G19 G91 G55 M4 S1200 T3 M8\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$G\n"), ElementsAre("[GC:G1 G55 G18 G21 G91 G94 M4 M8 T3 F1500.5 S1200]", "ok"));
    // M7 adds mist to the flood that M8 switched on in the line before, so the two words stand
    // side by side in the report.
    EXPECT_THAT(sim.send_lines("M7\n$G\n"), ElementsAre("ok", "[GC:G1 G55 G18 G21 G91 G94 M4 M7 M8 T3 F1500.5 S1200]", "ok"));
    // Program end restores the modal defaults but keeps the feed.
    EXPECT_THAT(sim.send_lines("M30\n$G\n"), ElementsAre("ok", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F1500.5 S0]", "ok"));
}

// The feed is stored in millimetres, and words act from left to right. "G20 F10" therefore stores
// 10 * 25.4 = 254, while "F10 G20" reads the 10 as millimetres before the unit changes. A later
// unit change does not rescale the stored feed.
TEST(SimInterpreter, FeedFollowsTheUnitInForceWhenItIsRead) {
    SimHarness sim;
    sim.send("G20 F10\n");
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F254 S0]");
    sim.send("G21\nF10 G20\n");
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F10 S0]");
}

// The opening offsets are the base for the coordinate tests. Only G54 is set; the other systems,
// the stored positions and the tool length start at zero, which is why later tests use G55 or G56
// as machine coordinates.
TEST(SimInterpreter, ParametersAfterOpening) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("$#\n"),
                ElementsAre("[G54:-560.000,-380.000,-70.000]", "[G55:0.000,0.000,0.000]", "[G56:0.000,0.000,0.000]",
                            "[G57:0.000,0.000,0.000]", "[G58:0.000,0.000,0.000]", "[G59:0.000,0.000,0.000]",
                            "[G28:0.000,0.000,0.000]", "[G30:0.000,0.000,0.000]", "[G92:0.000,0.000,0.000]",
                            "[TLO:0.000]", "[PRB:0.000,0.000,0.000:0]", "ok"));
}

// An empty line and a lone "%" still cost one "ok", which a sender that counts replies relies on.
// "$" commands ignore case, and an unknown one answers error:3.
TEST(SimInterpreter, SystemCommands) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("$I\n"), ElementsAre("[VER:1.1h.20190825:]", "[OPT:V,15,128]", "ok"));
    EXPECT_THAT(sim.send_lines("$N\n"), ElementsAre("$N0=", "$N1=", "ok"));
    EXPECT_THAT(sim.send_lines("$X\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$SLP\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$slp\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("%\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$Q\n"), ElementsAre("error:3"));
    EXPECT_THAT(sim.send_lines("$HELP\n"), ElementsAre("error:3"));
}

TEST(SimInterpreter, SettingWrites) {
    struct Case {
        const char* line;
        const char* reply;
        const char* row;  // the row as "$$" lists it afterwards, or empty
    };
    // Rows keep a fixed form: $10 is a whole number, cut towards zero (2.7 gives 2, -2.7 gives -2)
    // and held at the 64-bit limits when too large, while $11 has three decimals, so 0.0125 is
    // listed as 0.013. The setting number may carry a plus sign or a leading zero, but a negative
    // one, 65536 or one with letters in it is refused.
    const Case cases[] = {
        {"$11=0.0125", "ok", "$11=0.013"},
        {"$10=2.7", "ok", "$10=2"},
        {"$10=-2.7", "ok", "$10=-2"},
        {"$+10=3", "ok", "$10=3"},
        {"$010=4", "ok", "$10=4"},
        {"$10=1E30", "ok", "$10=9223372036854775807"},
        {"$10=-1E30", "ok", "$10=-9223372036854775808"},
        // Not finite: refused, and the row keeps its text.
        {"$10=NAN", "error:3", "$10=1"},
        {"$11=nan", "error:3", "$11=0.010"},
        {"$11=inf", "error:3", "$11=0.010"},
        {"$11=-INFINITY", "error:3", "$11=0.010"},
        {"$10=+INF", "error:3", "$10=1"},
        {"$999=1", "error:3", ""},
        {"$10", "error:3", ""},
        {"$10=", "error:3", ""},
        {"$10=ABC", "error:3", ""},
        {"$10=1-2", "error:3", ""},
        {"$=1", "error:3", ""},
        {"$-1=1", "error:3", ""},
        {"$65536=1", "error:3", ""},
        {"$1A=1", "error:3", ""},
    };
    for (const auto& c : cases) {
        // A new machine per row, so that a refused write can be compared with the default: $10=1
        // and $11=0.010.
        SimHarness sim;
        EXPECT_THAT(sim.send_lines(std::string(c.line) + "\n"), ElementsAre(c.reply)) << c.line;
        // Rows with an empty third field name no valid setting or value, so the reply is the whole
        // check.
        if (*c.row == '\0') continue;
        auto rows = sim.send_lines("$$\n");
        EXPECT_THAT(rows, ::testing::Contains(c.row)) << c.line;
    }
}

// A row's number of decimals must survive a refused write. If "nan" or "inf" changed the stored
// form, the later 0.5 might no longer be listed as 0.500.
TEST(SimInterpreter, ARefusedValueLeavesTheRowItsForm) {
    SimHarness sim;
    sim.send("$11=nan\n$11=inf\n");
    EXPECT_THAT(sim.send_lines("$11=0.5\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$$\n"), ::testing::Contains("$11=0.500"));
}

// The four forms run on one machine, and each step relies on the state the one before left. "#"
// clears offsets and stored positions, "$" restores settings, "*" does both, and an unknown
// argument is answered "ok" without changing either.
TEST(SimInterpreter, ResetCommandsClearOffsetsOrSettings) {
    SimHarness sim;
    // G28.1 stores the current position, so the zero G28 row seen later proves a clear and not
    // merely an untouched default.
    sim.send("$10=5\nG28.1\n");
    EXPECT_THAT(sim.send_lines("$RST=#\n"), ElementsAre("ok"));
    auto parameters = sim.send_lines("$#\n");
    // Clearing gives zero, not the opening G54 offset of (-560, -380, -70).
    EXPECT_EQ(parameters[0], "[G54:0.000,0.000,0.000]");
    EXPECT_EQ(parameters[6], "[G28:0.000,0.000,0.000]");
    EXPECT_THAT(sim.send_lines("$$\n"), ::testing::Contains("$10=5"));

    // X is written onto the offset just cleared, so G54 becomes (1, 0, 0). That non-zero value
    // shows below that "$RST=$" leaves offsets alone.
    sim.send("G10 L2 P1 X1\n");
    EXPECT_THAT(sim.send_lines("$RST=$\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$$\n"), ::testing::Contains("$10=1"));
    EXPECT_EQ(sim.send_lines("$#\n")[0], "[G54:1.000,0.000,0.000]");

    sim.send("$10=7\n");
    EXPECT_THAT(sim.send_lines("$RST=ANYTHING\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$$\n"), ::testing::Contains("$10=7"));
    EXPECT_EQ(sim.send_lines("$#\n")[0], "[G54:1.000,0.000,0.000]");

    EXPECT_THAT(sim.send_lines("$RST=*\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("$$\n"), ::testing::Contains("$10=1"));
    EXPECT_EQ(sim.send_lines("$#\n")[0], "[G54:0.000,0.000,0.000]");
}

// Calls the word parser directly, without a machine. It yields words in line order with upper-case
// letters, or the number of the error a machine would print.
TEST(SimWords, ParsesWordsCommentsAndErrors) {
    // The semicolon inside the parentheses belongs to that comment. If it began a comment of its
    // own, Y2 would be lost.
    auto words = parse_sim_words("g0 x1 (note; here) y2 ; rest");
    ASSERT_TRUE(words);
    EXPECT_THAT(*words, ElementsAre(SimWord{'G', 0}, SimWord{'X', 1}, SimWord{'Y', 2}));

    struct Case {
        const char* line;
        int error;
    };
    // Error 2 means a letter without a readable number after it; error 1 means a character where a
    // letter was due. "X1-2" is 2 because the sign is taken as part of the number, and "1G0" is 1
    // because the line starts with a digit.
    const Case errors[] = {
        {"X1.2.3", 2}, {"X", 2}, {"X+-1", 2}, {"X1-2", 2}, {"X.", 2}, {"#1", 1}, {"G0 )X1", 1}, {"1G0", 1},
    };
    for (const auto& c : errors) {
        auto result = parse_sim_words(c.line);
        ASSERT_FALSE(result) << c.line;
        EXPECT_EQ(result.error(), c.error) << c.line;
    }
    // Digits may be missing on one side of the decimal point but not on both: "-.5" and "5." are
    // numbers, while "X." above is error 2.
    auto signs = parse_sim_words("X-.5Y+3Z5.");
    ASSERT_TRUE(signs);
    EXPECT_THAT(*signs, ElementsAre(SimWord{'X', -0.5}, SimWord{'Y', 3}, SimWord{'Z', 5}));
    // Unicode white space is dropped; other characters are not letters.
    auto spaced = parse_sim_words("G1\u00a0X2\u3000Y3");
    ASSERT_TRUE(spaced);
    EXPECT_THAT(*spaced, ElementsAre(SimWord{'G', 1}, SimWord{'X', 2}, SimWord{'Y', 3}));
    auto accented = parse_sim_words("G1 \u00e9");
    ASSERT_FALSE(accented);
    EXPECT_EQ(accented.error(), 1);
    // An unclosed comment runs to the end of the line.
    auto open_comment = parse_sim_words("G1 (X5");
    ASSERT_TRUE(open_comment);
    EXPECT_THAT(*open_comment, ElementsAre(SimWord{'G', 1}));
}

TEST(SimInterpreter, BlockErrors) {
    struct Case {
        const char* line;
        const char* reply;
    };
    // Codes are matched exactly, so G1.04 is not rounded to G1. A feed move without a feed gives
    // 22, because the feed starts at 0. The arcs start at work (0, 0): an end 100 mm away cannot
    // be reached with radius 10, whose diameter is 20, and an end equal to the start has no single
    // centre, so both give 33. G10 without L is refused when it names an axis but accepted when
    // there is nothing to write.
    const Case cases[] = {
        {"X1.2.3", "error:2"},
        {"#5", "error:1"},
        {"A1", "error:20"},
        {"G5", "error:20"},
        {"G54.1", "error:20"},
        {"G59.1", "error:20"},
        {"M100", "error:20"},
        {"G1.04 X1 F100", "error:20"},
        {"G38.15 Z-10 F100", "error:20"},
        {"M3.04", "error:20"},
        {"G1 X1", "error:22"},
        {"G2 X1 I1", "error:22"},
        {"G38.2 Z-10", "error:22"},
        {"G80 X1", "error:31"},
        {"G10 P7 L2 X1", "error:29"},
        {"G10 P1 X5", "error:20"},
        {"G10 L3 X5", "error:20"},
        {"G2 X100 R10 F100", "error:33"},
        {"G2 X0 Y0 R10 F100", "error:33"},
        {"G40 G61 G91.1 G93 G94 G49 M6 K3 N10", "ok"},
        {"G10 L2 P1", "ok"},
        {"G10 P1", "ok"},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        EXPECT_THAT(sim.send_lines(std::string(c.line) + "\n"), ElementsAre(c.reply)) << c.line;
        // Holds for the accepted rows as well, since none of them asks for a move.
        EXPECT_TRUE(sim.grbl.motions.empty()) << c.line;
    }
}

// A block is not undone when a word is refused. Words take effect from left to right, so G91 and
// M3 stay in force, while G20 after the bad A1 is not reached and the unit remains G21.
TEST(SimInterpreter, ARefusedWordKeepsTheWordsBeforeIt) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("G91 M3 A1 G20\n"), ElementsAre("error:20"));
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G21 G91 G94 M3 M9 T0 F0 S0]");
}

// L2 writes the given numbers as the offset itself; L20 works the offset out from a position. In
// both, an axis that is not named keeps its value.
TEST(SimInterpreter, CoordinateData) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("G10 L2 P0 X5\n"), ElementsAre("ok"));  // P0: the active system
    EXPECT_EQ(sim.send_lines("$#\n")[0], "[G54:5.000,-380.000,-70.000]");
    EXPECT_THAT(sim.send_lines("G10 L2 P2 Y-1 Z2\n"), ElementsAre("ok"));
    EXPECT_EQ(sim.send_lines("$#\n")[1], "[G55:0.000,-1.000,2.000]");
    // L20: the planned position becomes the given work position.
    EXPECT_THAT(sim.send_lines("G10 L20 P1 X10 Z1\n"), ElementsAre("ok"));
    // X is -560 - 10 = -570 and Z is -60 - 1 = -61. The X offset of 5 written earlier plays no
    // part, as L20 starts from the machine position.
    EXPECT_EQ(sim.send_lines("$#\n")[0], "[G54:-570.000,-380.000,-61.000]");
    EXPECT_THAT(sim.send_lines("G20 G10 L2 P3 X1\n"), ElementsAre("ok"));
    // Offsets are stored in millimetres, so one inch becomes 25.4.
    EXPECT_EQ(sim.send_lines("$#\n")[2], "[G56:25.400,0.000,0.000]");
}

// G92 stores the distance from the work position, taken without the old G92 offset, to the values
// given. It uses the planned position, so the queued G0 counts although no time has passed.
TEST(SimInterpreter, G92SetsAndClearsItsOffset) {
    SimHarness sim;
    sim.send("G0 X5 Y3\n");
    EXPECT_THAT(sim.send_lines("G92 X0\n"), ElementsAre("ok"));
    EXPECT_EQ(sim.send_lines("$#\n")[8], "[G92:5.000,0.000,0.000]");
    EXPECT_THAT(sim.send_lines("G92 Y0\n"), ElementsAre("ok"));
    // A new G92 replaces the whole offset: X, not named here, falls back from 5 to 0, and Y
    // becomes 3 - 0 = 3.
    EXPECT_EQ(sim.send_lines("$#\n")[8], "[G92:0.000,3.000,0.000]");
    sim.send("G43.1 Z2\n");
    EXPECT_EQ(sim.send_lines("$#\n")[9], "[TLO:2.000]");
    sim.send("G92 Z0\n");  // work Z 10 with the tool length offset 2
    // Machine Z -60 less the G54 offset -70 is 10, less the tool length 2 is 8. Leaving the tool
    // length out would give 10.
    EXPECT_EQ(sim.send_lines("$#\n")[8], "[G92:0.000,0.000,8.000]");
    sim.send("G92.1\nG49\n");
    auto parameters = sim.send_lines("$#\n");
    EXPECT_EQ(parameters[8], "[G92:0.000,0.000,0.000]");
    EXPECT_EQ(parameters[9], "[TLO:0.000]");
}

// In check mode blocks change the modal state and are answered, but no motion is queued and the
// position stays. Jogging and homing are refused with error 8.
TEST(SimInterpreter, CheckModeAnswersWithoutMoving) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("$C\n"), ElementsAre("[MSG:Enabled]", "ok"));
    EXPECT_THAT(sim.send_lines("G0 X10\n"), ElementsAre("ok"));
    EXPECT_THAT(sim.send_lines("M3 S100\n"), ElementsAre("ok"));
    EXPECT_TRUE(sim.grbl.motions.empty());
    // The first 40 characters end right after "FS:". The once-only "Home" of the first report
    // comes before the mode, so "Check" shows up in the second.
    EXPECT_EQ(sim.status().substr(0, 40), "<Home|MPos:-560.000,-380.000,-60.000|FS:");
    EXPECT_TRUE(sim.status().starts_with("<Check|MPos:-560.000,-380.000,-60.000|FS:0,100|"));
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F0 S100]");
    EXPECT_THAT(sim.send_lines("$J=X1 F100\n"), ElementsAre("error:8"));
    EXPECT_THAT(sim.send_lines("$H\n"), ElementsAre("error:8"));
    // Leaving check mode resets the machine, and the modal state with it.
    EXPECT_EQ(sim.send("$C\n"), "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:Disabled]\r\nok\r\n");
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    EXPECT_EQ(sim.grbl.mode, SimMode::Normal);
}

// A check run finds what the machine would refuse: each block gets the reply
// it gets outside check mode, after the same blocks before it.
TEST(SimInterpreter, CheckModeRefusesAsTheMachineWould) {
    struct Case {
        const char* before;  // lines sent first, each answered "ok"
        const char* block;
        const char* reply;
    };
    // The radius arcs show that earlier blocks count. After "G0 X10" an arc to X10 ends where it
    // starts and gives 33; after "G0 X0" the same arc spans 10 mm, exactly the diameter for radius
    // 5, and is accepted. The last row probes to -600 - 250 = -850, so the new G54 offset must be
    // used although check mode does not store it.
    const Case cases[] = {
        {"", "G0 X10", "ok"},
        {"", "G1 X10", "error:22"},
        {"", "G2 X10 Y0 F100", "ok"},
        {"", "G2 X10 Y0 R1 F100", "error:33"},
        {"", "G38.2 Z-5", "error:22"},
        {"", "G38.2 Z-200 F100", "error:15"},
        {"", "G10 L2 P7 X1", "error:29"},
        {"", "G10 P1 X5", "error:20"},
        {"", "G10 L2 P1 X5", "ok"},
        {"", "G0 A1", "error:20"},
        {"", "G0 X1.2.3", "error:2"},
        // The blocks before count: the motion mode they left, the position
        // they reached (an arc that ends where it starts), their offsets.
        {"G80\n", "X1", "error:31"},
        {"G1 F100\n", "X5", "ok"},
        {"G0 X10\n", "G2 X10 Y0 R5 F100", "error:33"},
        {"G0 X0\n", "G2 X10 Y0 R5 F100", "ok"},
        {"G91\nG0 X-5\n", "G90 G2 X-5 Y0 R5 F100", "error:33"},
        {"G10 L2 P1 X-600\n", "G38.2 X-250 F100", "error:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + c.block);
        // The reference machine runs the same lines outside check mode, so one expected reply is
        // held against both.
        SimHarness outside;
        outside.send(c.before);
        EXPECT_THAT(outside.send_lines(std::string(c.block) + "\n"), ElementsAre(c.reply));

        SimHarness check;
        // Read before check mode starts, to be compared at the end. G10 rows would change this
        // list if their offsets reached the real tables.
        auto parameters = check.send_lines("$#\n");
        check.send("$C\n");
        for (const auto& line : SimHarness::lines(check.send(c.before))) EXPECT_EQ(line, "ok");
        EXPECT_THAT(check.send_lines(std::string(c.block) + "\n"), ElementsAre(c.reply));
        // nothing was executed
        EXPECT_TRUE(check.grbl.motions.empty());
        // The machine's planned position stays put even after "G0 X10", while the arc rows depend
        // on where that move led. Check mode must therefore follow its position apart from
        // `planned`.
        EXPECT_EQ(check.grbl.planned, (Vec3{-560, -380, -60}));
        EXPECT_EQ(check.send_lines("$#\n"), parameters);
    }
}

// Check mode needs an idle machine. The move is still queued, as no simulated time has passed
// since it was sent.
TEST(SimInterpreter, CheckModeIsRefusedWhileMoving) {
    SimHarness sim;
    sim.send("G1 X10 F100\n");
    EXPECT_THAT(sim.send_lines("$C\n"), ElementsAre("error:8"));
}

// Work X1000 is machine X 440, beyond the travel that ends at 0. The block raises the alarm and is
// still answered "ok", so a sender's count of replies stays right. Moves and jogs then give error
// 9 until "$X", but settings can still be read.
TEST(SimInterpreter, AlarmRefusesBlocksUntilUnlocked) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("G0 X1000\n"), ElementsAre("ALARM:2", "ok"));
    EXPECT_THAT(sim.send_lines("G0 X1\n"), ElementsAre("error:9"));
    EXPECT_THAT(sim.send_lines("$J=X1 F100\n"), ElementsAre("error:9"));
    EXPECT_THAT(sim.send_lines("$C\n"), ElementsAre("error:8"));
    EXPECT_EQ(sim.send_lines("$$\n").size(), 35u);
    EXPECT_THAT(sim.send_lines("$X\n"), ElementsAre("[MSG:Caution: Unlocked]", "ok"));
    EXPECT_THAT(sim.send_lines("G0 X1\n"), ElementsAre("ok"));
}

TEST(SimInterpreter, SpindleSpeedIsClampedToItsSettings) {
    struct Case {
        const char* settings;
        const char* block;
        const char* speed;
    };
    // The speed is raised to $31 first and then cut to $30, so the upper limit wins when the two
    // cross: with $31=30000, S1000 becomes 30000 and then 24000. With $30=-5, S10 ends at -5 for
    // the same reason.
    const Case cases[] = {
        {"", "S30000", "S24000"},
        {"$31=100\n", "S5", "S100"},
        {"", "S1234.5", "S1234.5"},
        // No valid range: the largest speed wins, whatever was asked.
        {"$31=30000\n", "S1000", "S24000"},
        {"$31=30000\n", "S50000", "S24000"},
        {"$30=-5\n", "S10", "S-5"},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        sim.send(c.settings);
        EXPECT_THAT(sim.send_lines(std::string(c.block) + "\n"), ElementsAre("ok")) << c.block;
        auto state = sim.send_lines("$G\n")[0];
        EXPECT_TRUE(state.ends_with(std::string(" ") + c.speed + "]")) << c.settings << c.block << " gives " << state;
    }
}

// The fraction is cut, not rounded, so 7.9 gives 7. Numbers below zero become 0, and too large
// ones stop at 4294967295, the largest unsigned 32-bit value, instead of wrapping round.
TEST(SimInterpreter, ToolNumberIsClampedAndTruncated) {
    SimHarness sim;
    sim.send("T7.9\n");
    EXPECT_THAT(sim.send_lines("$G\n")[0], ::testing::HasSubstr(" T7 "));
    sim.send("T-3\n");
    EXPECT_THAT(sim.send_lines("$G\n")[0], ::testing::HasSubstr(" T0 "));
    sim.send("T99999999999\n");
    EXPECT_THAT(sim.send_lines("$G\n")[0], ::testing::HasSubstr(" T4294967295 "));
}

TEST(SimInterpreter, JogsAreCheckedAndQueued) {
    struct Case {
        const char* line;
        const char* reply;
    };
    // A jog needs its own positive feed, and the last F counts, so "F100 F0" gives 22. Words a jog
    // may not hold give 16, and G91.04 is not read as G91. A target outside the travel gives 15:
    // G91 X1000 leads to 440, and G53 X1 lies just past machine zero.
    const Case cases[] = {
        {"$J=X10", "error:22"},
        {"$J=X10 F0", "error:22"},
        {"$J=G91 X1 F-100", "error:22"},
        {"$J=G91 X1 F100 F0", "error:22"},
        {"$J=G91 X1 M3 F100", "error:16"},
        {"$J=G4 X1 F100", "error:16"},
        {"$J=G1 X1 F100", "error:16"},
        {"$J=G91.04 X1 F100", "error:16"},
        {"$J=X1.2.3 F100", "error:2"},
        {"$J=G91 X1000 F100", "error:15"},
        {"$J=G53 X1 F100", "error:15"},
        {"$J=G91 G20 X1 F10", "ok"},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        EXPECT_THAT(sim.send_lines(std::string(c.line) + "\n"), ElementsAre(c.reply)) << c.line;
    }

    SimHarness sim;
    EXPECT_THAT(sim.send_lines("$J=G91 X1 F100\n$J=G91 X1 F100\n"), ElementsAre("ok", "ok"));
    ASSERT_EQ(sim.grbl.motions.size(), 2u);
    // The second jog starts at the planned end of the first, so X is -560 + 1 + 1 = -558.
    EXPECT_EQ(sim.grbl.motions[1].target, (Vec3{-558, -380, -60}));
    EXPECT_EQ(sim.grbl.motions[1].kind, MotionKind::Jog);
    // The jog's own unit and mode never reach the modal state.
    EXPECT_EQ(sim.send_lines("$G\n")[0], "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");

    SimHarness inches;
    inches.send("$J=G91 G20 X1 F10\n");
    EXPECT_EQ(inches.grbl.motions[0].target, (Vec3{-560 + 25.4, -380, -60}));
    // The unit applies to the jog's feed as well: 10 inches per minute are 254 mm per minute.
    EXPECT_DOUBLE_EQ(inches.grbl.motions[0].feed, 254);

    // A jog may queue behind another jog, but not behind a program move.
    SimHarness behind_a_move;
    behind_a_move.send("G1 X10 F100\n");
    EXPECT_THAT(behind_a_move.send_lines("$J=G91 X1 F100\n"), ElementsAre("error:8"));
}

TEST(SimInterpreter, JogTargetsFollowTheOffsets) {
    SimHarness sim;
    sim.send("G43.1 Z1\n");
    sim.send("$J=X2 Y3 Z4 F500\n");
    // X is -560 + 2, Y is -380 + 3, and Z is -70 + 1 + 4 = -65, with the tool length counted in.
    EXPECT_EQ(sim.grbl.motions.back().target, (Vec3{-558, -377, -65}));
    sim.send("$J=G53 X-1 F500\n");
    // G53 leaves out the work offset, so X is -1 itself. Y and Z are not named and keep their
    // planned values.
    EXPECT_EQ(sim.grbl.motions.back().target, (Vec3{-1, -377, -65}));
}

TEST(SimInterpreter, DwellBlockOnlyDwells) {
    SimHarness sim;
    EXPECT_EQ(sim.send("G4 P1 G0 X10\n"), "");
    EXPECT_EQ(sim.run(0.5), "");
    EXPECT_EQ(sim.run(0.6), "ok\r\n");
    EXPECT_EQ(sim.grbl.current, (Vec3{-560, -380, -60}));
    EXPECT_EQ(sim.grbl.motion_mode, MotionMode::G0);
}

// The move covers 10 mm at 600 mm/min and takes one second. M5 waits for it, and G0 X0 stays
// behind M5 though it could be queued by itself, because lines are taken in order. Both are
// answered once the run passes 1 s.
TEST(SimInterpreter, LinesThatNeedAnEmptyQueueWaitForTheMotions) {
    SimHarness sim;
    EXPECT_EQ(sim.send("G1 X10 F600\nM5\nG0 X0\n"), "ok\r\n");
    EXPECT_EQ(sim.grbl.line_queue.size(), 2u);
    EXPECT_EQ(sim.run(0.5), "");
    EXPECT_EQ(sim.run(0.6), "ok\r\nok\r\n");
    // A "$" line with "=" waits as well; one without does not.
    sim.send("G1 X10 F600\n");
    // "$G" would be answered at once if it stood alone, but here it is held up by the setting
    // write in front of it.
    EXPECT_EQ(sim.send("$10=2\n$G\n"), "");
    EXPECT_EQ(sim.run(2), "ok\r\n[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F600 S0]\r\nok\r\n");
}

TEST(SimInterpreter, IntakeStopsAtFifteenQueuedMotions) {
    SimHarness sim;
    std::string program;
    for (int i = 1; i <= 17; ++i) program += "G1 X" + std::to_string(i) + " F600\n";
    auto replies = sim.send_lines(program);
    // A line is answered when its motion enters the queue, not when the motion ends. The last two
    // of the 17 lines wait unanswered until a motion finishes and makes room.
    EXPECT_EQ(replies.size(), 15u);
    EXPECT_EQ(sim.grbl.motions.size(), 15u);
    EXPECT_EQ(sim.grbl.line_queue.size(), 2u);
    // Each motion is 1 mm at 600 mm/min: 0.1 s.
    EXPECT_EQ(sim.run(0.105), "ok\r\n");
    EXPECT_EQ(sim.run(0.1), "ok\r\n");
    // By now the 17 lines have been answered and no further motion ends before 0.3 s, so 15
    // motions are left.
    EXPECT_EQ(sim.run(0.05), "");
    EXPECT_EQ(sim.grbl.motions.size(), 15u);
}

// G28 makes two rapid moves, first to the point the block names and then to the stored position.
// The first "G28.1" has to wait for the move before it, or it would store the start instead of X
// -565.
TEST(SimInterpreter, GoHomeMovesThroughTheBlockTarget) {
    SimHarness sim;
    sim.send("G0 X-5\nG28.1\n");
    EXPECT_EQ(sim.grbl.g28_position, (Vec3{}));  // waits for the move
    sim.run(1);
    EXPECT_EQ(sim.grbl.g28_position, (Vec3{-565, -380, -60}));
    sim.send("G0 X0\n");
    EXPECT_THAT(sim.send_lines("G28 Y2\n"), ElementsAre("ok"));
    ASSERT_EQ(sim.grbl.motions.size(), 3u);
    // Only Y is named, so the point on the way keeps the planned X and Z, and Y is -380 + 2.
    EXPECT_EQ(sim.grbl.motions[1].target, (Vec3{-560, -378, -60}));
    EXPECT_EQ(sim.grbl.motions[2].target, (Vec3{-565, -380, -60}));
    EXPECT_EQ(sim.grbl.motions[2].kind, MotionKind::Rapid);
    // The stored G30 position is machine zero: the top corner of the box.
    sim.send("G30\n");
    EXPECT_EQ(sim.grbl.motions.back().target, (Vec3{0, 0, 0}));
}

// G53 holds for its own block. The next block moves by -1 from machine X -100, and an offset
// chosen in a block, here G56, already applies to the target of that block.
TEST(SimInterpreter, ProgramBlocksAndMachineCoordinates) {
    SimHarness sim;
    sim.send("G53 G0 X-100\n");
    EXPECT_EQ(sim.grbl.planned, (Vec3{-100, -380, -60}));
    sim.send("G91 G0 X-1 Z-2\n");
    EXPECT_EQ(sim.grbl.planned, (Vec3{-101, -380, -62}));
    sim.send("G90 G56 G0 X-3\n");  // G56 is at machine zero
    EXPECT_EQ(sim.grbl.planned, (Vec3{-3, -380, -62}));
}

}  // namespace
}  // namespace tessaline::simulator
