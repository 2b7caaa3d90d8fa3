/*
 * Checks the simulated machine's replies, positions and modes by feeding it program lines and
 * real-time bytes and moving its clock by hand. Sending takes no simulated time, so a queued move
 * stands still until run() lets time pass; the tests then compare the replies, the status report
 * or the machine's own fields. The harness machine opens homed at machine position -560,-380,-60
 * with a work offset of -560,-380,-70, which is work X0 Y0 Z10, and the expected coordinates below
 * follow from that. The last test replaces fixed programs with random ones and checks what must
 * hold in any state.
 */
#include "machine/simulator/simulated_grbl.hpp"

#include "sim_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tessaline::simulator {
namespace {

using testing::SimHarness;
using ::testing::ElementsAre;

// Slack in millimetres for positions that come from rate times time and so carry rounding error.
// End points of moves are compared exactly instead.
constexpr double kEps = 1e-9;

// Built without the harness, whose constructor clears the reply buffer and would lose the welcome.
// This machine is not homed, unlike the one the harness opens.
TEST(SimMachine, NewMachineWaitsWithItsWelcome) {
    auto grbl = new_simulated_grbl();
    EXPECT_EQ(grbl.reply_buffer, "\r\nGrbl 1.1h ['$' for help]\r\n");
    EXPECT_EQ(grbl.settings.size(), 34u);
    EXPECT_EQ(grbl.mode, SimMode::Normal);
    EXPECT_FALSE(grbl.homed);
}

// The verdict and the clamped target are separate results: the target is pulled into the box of
// -800..0, -600..0, -100..0 even when the verdict is None.
TEST(SimMachine, TravelCheckVerdicts) {
    struct Case {
        const char* settings;
        bool homed;
        Vec3 target;
        TravelVerdict verdict;
        Vec3 clamped;
    };
    // Soft limits need both $20 and a homed machine, and they win over hard limits; without them
    // $21 decides, and with both off the target is clamped silently. An overshoot below 0.0001 mm,
    // as in -600.00009, counts as inside. A NaN coordinate must be refused too, though it compares
    // false with both ends of the range, and it is clamped to 0.
    const Case cases[] = {
        {"", true, {-10, -10, -10}, TravelVerdict::None, {-10, -10, -10}},
        {"", true, {0.00005, -600.00009, 0}, TravelVerdict::None, {0, -600, 0}},
        {"", true, {5, -10, -10}, TravelVerdict::SoftLimit, {0, -10, -10}},
        {"", false, {5, -10, -10}, TravelVerdict::HardLimit, {0, -10, -10}},
        {"$20=0\n", true, {-900, -10, -200}, TravelVerdict::HardLimit, {-800, -10, -100}},
        {"$20=0\n$21=0\n", true, {-900, 10, -10}, TravelVerdict::None, {-800, 0, -10}},
        {"", true, {NAN, -10, -10}, TravelVerdict::SoftLimit, {0, -10, -10}},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        // The empty string sends no line, so those rows run with the default settings.
        sim.send(c.settings);
        // Set directly, so that a row can have an unhomed machine without running or undoing a
        // homing cycle.
        sim.grbl.homed = c.homed;
        auto check = clamp_to_travel(sim.grbl, c.target);
        EXPECT_EQ(check.verdict, c.verdict) << c.settings << c.target.x;
        EXPECT_EQ(check.clamped, c.clamped) << c.settings << c.target.x;
    }
}

// On this diagonal X and Z each move at 1/sqrt(2) of the path speed. Z reaches its maximum of 1000
// mm/min first, when the path speed is 1000 * sqrt(2), about 1414, and that holds X back as well.
TEST(SimMachine, RapidRunsAtTheRateOfTheFirstAxisToReachItsMaximum) {
    SimHarness sim;
    sim.send("G91 G0 X10 Z-10\n");
    ASSERT_EQ(sim.grbl.motions.size(), 1u);
    EXPECT_NEAR(motion_rate(sim.grbl, sim.grbl.motions[0]), 1000 * std::sqrt(2.0), 1e-6);
    EXPECT_THAT(sim.status(), ::testing::HasSubstr("|FS:1414,0|"));
    sim.send("\x97");  // rapid override 25 %
    // The override scales the rate already limited by the axes: a quarter of 1414.2 is about 353.6
    // mm/min.
    EXPECT_NEAR(motion_rate(sim.grbl, sim.grbl.motions[0]), 250 * std::sqrt(2.0), 1e-6);
}

TEST(SimMachine, FeedIsLimitedByTheAxisRates) {
    SimHarness sim;
    // A pure Z move puts the whole feed on one axis, so F5000 is cut to the 1000 mm/min that Z
    // allows.
    sim.send("G1 Z-5 F5000\n");
    EXPECT_DOUBLE_EQ(motion_rate(sim.grbl, sim.grbl.motions[0]), 1000);
    SimHarness slow;
    slow.send("G1 X5 F500\n");
    EXPECT_DOUBLE_EQ(motion_rate(slow.grbl, slow.grbl.motions[0]), 500);
    // Two steps of +10 % make 120 %, so 500 becomes 600. The queued move picks this up because its
    // rate is worked out when asked for, not stored when the line is read.
    slow.send("\x91\x91");
    EXPECT_DOUBLE_EQ(motion_rate(slow.grbl, slow.grbl.motions[0]), 600);
}

// F600 is 10 mm/s, so the 10 mm move takes one second. The "ok" comes when the line is accepted,
// before the move has run.
TEST(SimMachine, FeedMoveRunsForItsTime) {
    SimHarness sim;
    EXPECT_EQ(sim.send("G1 X10 F600\n"), "ok\r\n");
    EXPECT_TRUE(sim.status().starts_with("<Home|"));  // once, after opening
    EXPECT_TRUE(sim.status().starts_with("<Run|MPos:-560.000,-380.000,-60.000|FS:600,0|"));
    sim.run(0.5);
    EXPECT_TRUE(sim.status().starts_with("<Run|MPos:-555.000,-380.000,-60.000|FS:600,0|"));
    // 0.999 s have now passed, so the move is still queued; the next 0.002 s carry it past its
    // end. Stopping just short and just beyond keeps the test clear of rounding at exactly one
    // second.
    sim.run(0.499);
    EXPECT_FALSE(sim.grbl.motions.empty());
    sim.run(0.002);
    EXPECT_EQ(sim.status(), "<Idle|MPos:-550.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>");
}

// The 100 mm are one single motion, so the new rate has to apply to the part that is left of a
// motion already under way, not just to the motions queued after it.
TEST(SimMachine, FeedOverrideChangesALongMoveAtOnce) {
    SimHarness sim;
    sim.send("G1 X100 F1000\n");
    sim.run(1.2);  // 20 mm at 1000 mm/min
    EXPECT_NEAR(sim.grbl.current.x, -540, kEps);
    // Five steps of -10 % each.
    sim.send("\x92\x92\x92\x92\x92");  // 50 %
    EXPECT_THAT(sim.status(), ::testing::HasSubstr("|FS:500,0|"));
    sim.run(1.2);  // 10 mm at 500 mm/min
    EXPECT_NEAR(sim.grbl.current.x, -530, kEps);
}

// Work X1000 is machine X440, beyond the end of travel at 0. The four machines show what becomes
// of such a move: refused before it starts, stopped at the edge with an alarm, stopped there
// silently, and handled by the hard limit because the machine is not homed.
TEST(SimMachine, SoftAndHardLimits) {
    SimHarness soft;
    // The soft limit is found while the line is read, so the alarm comes before the line's own
    // "ok", which is still sent. Nothing is queued and the position stays, yet the machine no
    // longer counts as homed.
    EXPECT_THAT(soft.send_lines("G0 X1000\n"), ElementsAre("ALARM:2", "ok"));
    EXPECT_TRUE(soft.grbl.motions.empty());
    EXPECT_EQ(soft.grbl.current, (Vec3{-560, -380, -60}));
    EXPECT_FALSE(soft.grbl.homed);

    SimHarness hard;
    hard.send("$20=0\n");
    // With soft limits off the line is accepted, and the move is queued with its target clamped to
    // X0. The alarm is raised when the move gets there, hence the separate run().
    EXPECT_THAT(hard.send_lines("G0 X1000\n"), ElementsAre("ok"));
    EXPECT_THAT(SimHarness::lines(hard.run(20)), ElementsAre("ALARM:1"));
    EXPECT_EQ(hard.grbl.current, (Vec3{0, -380, -60}));
    EXPECT_EQ(hard.grbl.mode, SimMode::Alarm);

    SimHarness none;
    none.send("$20=0\n$21=0\n");
    EXPECT_THAT(none.send_lines("G0 X1000\n"), ElementsAre("ok"));
    EXPECT_EQ(none.run(20), "");
    EXPECT_EQ(none.grbl.current, (Vec3{0, -380, -60}));
    EXPECT_EQ(none.grbl.mode, SimMode::Normal);

    // Not homed: soft limits do not apply, the hard limit stops the move.
    SimHarness unhomed;
    // Work Z80 is machine Z10, above the top at 0. Clamped to 0, the move is 60 mm long and takes
    // 3.6 s at 1000 mm/min, well within the 10 s run.
    unhomed.grbl.homed = false;
    EXPECT_THAT(unhomed.send_lines("G0 Z80\n"), ElementsAre("ok"));
    EXPECT_THAT(SimHarness::lines(unhomed.run(10)), ElementsAre("ALARM:1"));
    EXPECT_EQ(unhomed.grbl.current.z, 0);
}

TEST(SimMachine, AlarmDropsTheWaitingLines) {
    SimHarness sim;
    sim.send("$20=0\n");
    sim.send("G0 X1000\nM3\nG0 X0\n");  // M3 waits for the move, which ends in alarm 1
    // The lines behind the alarm get no "ok" of their own; a sender that counts replies sees just
    // the alarm.
    EXPECT_THAT(SimHarness::lines(sim.run(20)), ElementsAre("ALARM:1"));
    EXPECT_TRUE(sim.grbl.line_queue.empty());
    EXPECT_EQ(sim.grbl.spindle, Spindle::M5);
    // The planned position had run ahead to the end of the queue. It must fall back to where the
    // machine really is, or the next relative move would start from the wrong place.
    EXPECT_EQ(sim.grbl.planned, sim.grbl.current);
}

TEST(SimMachine, ArcsAreCutIntoSegmentsOfAboutAMillimetre) {
    SimHarness quarter;
    // The start is the leftmost point of a circle about work X10 Y0, and the end is its lowest
    // point, so counter-clockwise this is a quarter turn of about 15.7 mm, cut into 16 segments.
    EXPECT_THAT(quarter.send_lines("G3 X10 Y-10 I10 F1000\n"), ElementsAre("ok"));
    ASSERT_EQ(quarter.grbl.motions.size(), 16u);  // ceil(pi / 2 * 10)
    // Compared exactly: the last segment must end on the programmed point and not on one computed
    // from the angle, or rounding errors would add up over a chain of arcs.
    EXPECT_EQ(quarter.grbl.motions.back().target, (Vec3{-550, -390, -60}));
    // Every segment lies on the circle about the centre.
    for (const auto& motion : quarter.grbl.motions) {
        // -550,-380 is the centre in machine coordinates, the work offset plus I10.
        EXPECT_NEAR(std::hypot(motion.target.x + 550, motion.target.y + 380), 10, 1e-9);
        // A counter-clockwise quarter from the left passes below the centre. This catches an arc
        // that has the right radius but is turned the wrong way.
        EXPECT_LE(motion.target.y, -380 + 1e-9);
    }

    SimHarness clockwise;
    // An end equal to the start means a full circle, not an empty move. The count is the same both
    // ways round, so the first segment's Y tells the direction.
    clockwise.send("G2 X0 Y0 I10 F1000\n");
    EXPECT_EQ(clockwise.grbl.motions.size(), 63u);  // a full circle, ceil(2 pi 10)
    EXPECT_GT(clockwise.grbl.motions[0].target.y, -380);  // clockwise from the left of the centre: up
    SimHarness counter;
    counter.send("G3 X0 Y0 I10 F1000\n");
    EXPECT_EQ(counter.grbl.motions.size(), 63u);
    EXPECT_LT(counter.grbl.motions[0].target.y, -380);

    // R form: the short way with R > 0, the long way with R < 0.
    SimHarness radius;
    // Chord and radius are both 10, so the centre and the two ends form an equilateral triangle.
    // The short sweep is pi / 3, about 10.5 mm and 11 segments; the long one is 5 pi / 3, about
    // 52.4 mm and 53 segments.
    radius.send("G2 X10 R10 F1000\n");
    EXPECT_EQ(radius.grbl.motions.size(), 11u);  // sweep pi / 3 of radius 10
    SimHarness long_way;
    long_way.send("G2 X10 R-10 F1000\n");
    EXPECT_EQ(long_way.grbl.motions.size(), 53u);  // 5 pi / 3 of radius 10
    EXPECT_EQ(long_way.grbl.motions.back().target, (Vec3{-550, -380, -60}));

    // Outside G17 an arc is one straight move.
    SimHarness plane;
    plane.send("G18 G2 X10 Z5 I5 F1000\n");
    ASSERT_EQ(plane.grbl.motions.size(), 1u);
    EXPECT_EQ(plane.grbl.motions[0].target, (Vec3{-550, -380, -65}));
}

TEST(SimMachine, HelixSpreadsZOverTheSegments) {
    SimHarness sim;
    sim.send("G3 X10 Y-10 Z0 I10 F1000\n");  // Z from work 10 to 0
    ASSERT_EQ(sim.grbl.motions.size(), 16u);
    // Index 7 is the eighth of 16 segments, so half of the 10 mm descent is done and Z stands at
    // -65.
    EXPECT_NEAR(sim.grbl.motions[7].target.z, -60 - 10.0 * 8 / 16, 1e-9);
}

// A full circle ends where it starts, inside the box, but this one swings round a centre at
// machine X-1160. The check must look at the points along the way, and a refused arc must leave
// none of its segments queued.
TEST(SimMachine, ArcBeyondTheSoftLimitStopsWithAlarm2) {
    SimHarness sim;
    EXPECT_THAT(sim.send_lines("G2 X0 Y0 I-600 F1000\n"), ElementsAre("ALARM:2", "ok"));
    EXPECT_TRUE(sim.grbl.motions.empty());
}

TEST(SimMachine, HugeArcIsRefusedInsteadOfQueuingMillionsOfSegments) {
    SimHarness sim;
    // With soft limits on, the arc would end in alarm 2, and the cap on the number of segments
    // would not be what refuses it.
    sim.send("$20=0\n");
    EXPECT_THAT(sim.send_lines("G2 X0 Y0 I1000000 F100\n"), ElementsAre("error:33"));
    EXPECT_TRUE(sim.grbl.motions.empty());
    // The refusal must come before the plan is touched.
    EXPECT_EQ(sim.grbl.planned, sim.grbl.current);
    // An arc of just under the cap is still queued whole.
    EXPECT_THAT(sim.send_lines("G2 X0 Y0 I15000 F100\n"), ElementsAre("ok"));
    // About 94,248 segments.
    EXPECT_EQ(sim.grbl.motions.size(), static_cast<std::size_t>(std::ceil(6.283185307179586 * 15000)));
}

// The surface lies at machine Z-70, which is work Z0. From Z-60 at 100 mm/min the 10 mm take 6 s,
// so nothing is reported at 5.9 s and the touch is reported by 6.1 s.
TEST(SimMachine, ProbeTouchesTheSurface) {
    SimHarness sim;
    EXPECT_EQ(sim.send("G38.2 Z-10 F100\n"), "");
    EXPECT_TRUE(sim.grbl.waiting);
    EXPECT_EQ(sim.send("G0 X1\n"), "");  // no line is taken while the probe runs
    EXPECT_EQ(sim.run(5.9), "");
    // The first "ok" belongs to the probe, the second to the G0 line that had to wait behind it.
    EXPECT_THAT(SimHarness::lines(sim.run(0.2)), ElementsAre("[PRB:-560.000,-380.000,-70.000:1]", "ok", "ok"));
    // The plan continues from the point of contact, not from the programmed Z-80; otherwise later
    // moves would start from a depth that was not reached.
    EXPECT_EQ(sim.grbl.planned.z, -70);
    // The probe result is the eleventh line of the $# report, after G54 to G59, G28, G30, G92 and
    // TLO.
    EXPECT_EQ(sim.send_lines("$#\n")[10], "[PRB:-560.000,-380.000,-70.000:1]");
}

TEST(SimMachine, ProbeOutcomes) {
    struct Case {
        const char* block;
        std::vector<std::string> replies;
    };
    // G38.2 and G38.3 move until contact, G38.4 and G38.5 until contact is lost. Work Z5 is
    // machine Z-65 and stops short of the surface, while Z-10 passes it at -70. On a miss G38.2
    // and G38.4 raise alarm 5 and report the untouched zero result; G38.3 and G38.5 raise none and
    // report the end point with flag 0.
    const Case cases[] = {
        {"G38.2 Z5 F100", {"ALARM:5", "[PRB:0.000,0.000,0.000:0]", "ok"}},
        {"G38.3 Z5 F100", {"[PRB:-560.000,-380.000,-65.000:0]", "ok"}},
        {"G38.4 Z-10 F100", {"ALARM:5", "[PRB:0.000,0.000,0.000:0]", "ok"}},
        {"G38.5 Z-10 F100", {"[PRB:-560.000,-380.000,-80.000:0]", "ok"}},
        {"G38.3 Z-10 F100", {"[PRB:-560.000,-380.000,-70.000:1]", "ok"}},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        EXPECT_EQ(sim.send(std::string(c.block) + "\n"), "") << c.block;
        // The longest probe here is 20 mm at 100 mm/min, or 12 s, so 60 s finish them all.
        EXPECT_EQ(SimHarness::lines(sim.run(60)), c.replies) << c.block;
    }
    SimHarness outside;
    // Work Z-200 is machine Z-270, below the travel. The target is refused as an error before the
    // probe starts, so no reply is held back.
    EXPECT_THAT(outside.send_lines("G38.2 Z-200 F100\n"), ElementsAre("error:15"));
    EXPECT_FALSE(outside.grbl.waiting);
}

TEST(SimMachine, HomingRunsZFirstAndReportsOk) {
    SimHarness sim;
    sim.grbl.homed = false;
    EXPECT_EQ(sim.send("$H\n"), "");
    // Read and dropped, so that the "Home" checked next can come only from the running cycle.
    sim.status();  // the one-time "Home" after opening
    EXPECT_TRUE(sim.status().starts_with("<Home|"));
    // Z goes up on its own first, and X and Y follow in the second motion, so the tool is clear
    // before it moves sideways.
    ASSERT_EQ(sim.grbl.motions.size(), 2u);
    EXPECT_EQ(sim.grbl.motions[0].target, (Vec3{-560, -380, 0}));
    EXPECT_EQ(sim.run(3.5), "");  // 60 mm of Z at 1000 mm/min takes 3.6 s
    // The machine counts as homed at the end of the cycle, together with the "ok", and not when
    // the cycle starts.
    EXPECT_FALSE(sim.grbl.homed);
    EXPECT_EQ(sim.run(30), "ok\r\n");
    EXPECT_TRUE(sim.grbl.homed);
    EXPECT_EQ(sim.grbl.current, (Vec3{0, 0, 0}));
    EXPECT_TRUE(sim.status().starts_with("<Idle|MPos:0.000,0.000,0.000|"));
}

TEST(SimMachine, HomingClearsAnAlarmAndCanBeDisabled) {
    SimHarness sim;
    sim.send("G0 X1000\n");
    ASSERT_EQ(sim.grbl.mode, SimMode::Alarm);
    sim.send("$H\n");
    // The alarm is lifted as soon as the cycle starts; no time has run yet.
    EXPECT_EQ(sim.grbl.mode, SimMode::Normal);

    SimHarness disabled;
    EXPECT_THAT(disabled.send_lines("$22=0\n$H\n"), ElementsAre("ok", "error:5"));
}

TEST(SimMachine, SoftResetDuringHomingRaisesAlarm6) {
    SimHarness sim;
    sim.send("$H\n");
    sim.run(1);
    // The alarm comes first, then the welcome, then the hint to unlock. The interrupted cycle also
    // costs the machine the homed state it opened with.
    EXPECT_EQ(sim.send("\x18"), "ALARM:6\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
    EXPECT_EQ(sim.grbl.mode, SimMode::Alarm);
    EXPECT_FALSE(sim.grbl.homed);
    EXPECT_THAT(sim.send_lines("$X\n"), ElementsAre("[MSG:Caution: Unlocked]", "ok"));
}

TEST(SimMachine, SoftResetWhileMovingOrHeld) {
    SimHarness moving;
    moving.send("G1 X10 F600 M3 S100\n");
    moving.run(0.5);
    EXPECT_EQ(moving.send("\x18"), "ALARM:3\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
    // The reset stops the move where it is, 5 mm along after half a second at 10 mm/s, and drops
    // the rest.
    EXPECT_EQ(moving.grbl.current, (Vec3{-555, -380, -60}));
    EXPECT_EQ(moving.grbl.planned, moving.grbl.current);

    SimHarness held;
    held.send("G1 X10 F600\n");
    // The hold stops the motion first, so the reset loses no position: no alarm is raised, and the
    // hold is cleared with the rest.
    held.send("!");
    EXPECT_EQ(held.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n");
    EXPECT_EQ(held.grbl.mode, SimMode::Normal);
    EXPECT_FALSE(held.grbl.hold);

    SimHarness idle;
    idle.send("G91 G20 F5 M8 S300 G92 X1 T3 G43.1 Z1\n");
    // Feed override up 10 %, rapid override to 50 %, spindle override up 10 %. The reset must put
    // all three back to 100.
    idle.send("\x91\x96\x9a");
    idle.send("G1 X");  // a partial line, dropped by the reset
    EXPECT_EQ(idle.send("\x18"), "\r\nGrbl 1.1h ['$' for help]\r\n");
    // If the partial line had survived, these bytes would be appended to it and read as one broken
    // block.
    EXPECT_EQ(idle.send_lines("$G\n")[0], "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    EXPECT_THAT(idle.status(), ::testing::EndsWith("|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>"));
}

TEST(SimMachine, DwellHoldsItsOkUntilItsTimeHasPassed) {
    SimHarness sim;
    EXPECT_EQ(sim.send("G4 P2\nG0 X1\n"), "");
    sim.run(1.5);
    // Exact, since 1.5 is added in one step and has an exact binary form.
    EXPECT_EQ(sim.grbl.dwell_elapsed, 1.5);
    EXPECT_THAT(sim.status(), ::testing::HasSubstr("|FS:0,0|"));
    // The dwell ends, its "ok" comes, and the next line is taken.
    EXPECT_EQ(sim.run(0.6), "ok\r\nok\r\n");
}

}  // namespace
}  // namespace tessaline::simulator

namespace tessaline::simulator {
namespace {

// Random programs and real-time bytes, with time running in between, must
// leave the machine consistent: inside its box, never moving in Alarm, and
// with no time or position that is not a number.
TEST(SimMachine, RandomStreamsKeepTheMachineConsistent) {
    const char* words[] = {"G0", "G1", "G2", "G3", "G4", "G10", "G17", "G18", "G20", "G21", "G28", "G28.1",
                           "G38.2", "G38.3", "G38.4", "G53", "G54", "G55", "G80", "G90", "G91", "G92", "G92.1",
                           "G43.1", "M0", "M3", "M5", "M8", "M30", "L2", "L20", "P1", "P0.2", "F100", "F3000",
                           "F0", "S500", "T2", "X10", "X-1000", "Y5", "Y-3", "Z-90", "Z2", "I5", "J-5", "R8",
                           "R-3", "X1e5", "Z", "#", "$J=G91X2F500", "$H", "$X", "$C", "$20=0", "$21=0", "$22=0",
                           "$RST=*", "$$", "$#", "$G"};
    const char realtime[] = {'?', '!', '~', '\x18', '\x85', '\x91', '\x92', '\x96', '\x9a', '\xa0'};
    // The seed is fixed, so a failure comes back at the same round and step, which the messages
    // print.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
        // Unsigned arithmetic wraps at 2^32 by definition. Multiplier and increment are both odd,
        // so the lowest bit simply alternates; the shift drops the eight weakest bits before the
        // remainder is taken.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 20; ++round) {
        SimHarness sim;
        for (int step = 0; step < 400; ++step) {
            // Unlock most of the time, so that the machine mostly moves.
            std::string bytes = sim.grbl.mode == SimMode::Alarm && next(8) != 0 ? "$X\n" : "";
            // One to four words in random order. Many of these lines are invalid on purpose: a
            // refused line must leave the machine as consistent as an accepted one.
            const auto count = 1 + next(4);
            for (std::uint32_t w = 0; w < count; ++w) bytes += std::string(words[next(std::size(words))]) + " ";
            bytes += '\n';
            // One step in four also gets a real-time byte, which arrives after the line has been
            // completed.
            if (next(4) == 0) bytes += realtime[next(std::size(realtime))];
            sim.send(bytes);
            // Between 0 and 2.999 s, so that steps end in the middle of moves, probes and dwells
            // as well as after them.
            sim.run(next(3000) / 1000.0);
            const auto& grbl = sim.grbl;
            for (const Vec3& p : {grbl.current, grbl.planned}) {
                // The condition says what must be true, so a NaN coordinate fails it too.
                ASSERT_TRUE(p.x >= -800 && p.x <= 0 && p.y >= -600 && p.y <= 0 && p.z >= -100 && p.z <= 0)
                    << round << ":" << step << " " << p.x << "," << p.y << "," << p.z;
            }
            if (grbl.mode == SimMode::Alarm) {
                ASSERT_TRUE(grbl.motions.empty()) << round << ":" << step;
            }
            // Check mode reads blocks without moving, so nothing may be queued.
            if (grbl.mode == SimMode::Check) {
                ASSERT_TRUE(grbl.motions.empty()) << round << ":" << step;
            }
            for (const auto& motion : grbl.motions) ASSERT_FALSE(std::isnan(remaining_time(grbl, motion)));
        }
    }
}

}  // namespace
}  // namespace tessaline::simulator
