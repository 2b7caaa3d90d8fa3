/*
 * Checks the single bytes that act at once, outside the line queue: status request, hold, resume,
 * jog cancel and overrides. A test sends bytes through the harness, lets simulated time pass with
 * `run`, and reads the effect from a status report or the machine's fields. The first report of a
 * machine says "Home" once, so tests that look for another state call `status` beforehand to use
 * it up. Most moves run at 600 mm/min, which is 10 mm per second, so half a second leads from X
 * -560 to -555.
 */
#include "machine/simulator/realtime.hpp"

#include "sim_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaline::simulator {
namespace {

using testing::SimHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SimRealtime, FirstReportSaysHomeOnceThenIdle) {
    SimHarness sim;
    EXPECT_EQ(sim.send("?"),
              "<Home|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
    EXPECT_EQ(sim.send("?"),
              "<Idle|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
}

TEST(SimRealtime, OverridesStepWithinTheirLimits) {
    struct Case {
        std::string bytes;
        const char* overrides;
    };
    // The sums run past the limits on purpose. Ten steps of -10 from 100 would give 0 but stop at
    // 10, and fifteen of +10 would give 250 but stop at 200. The third row is 100 + 1 + 1 - 1 + 1
    // = 102. Rapid override has fixed values, not steps, and the bytes in the last row leave the
    // three numbers alone.
    const Case cases[] = {
        {std::string(10, '\x92'), "Ov:10,100,100"},
        {std::string(15, '\x91'), "Ov:200,100,100"},
        {"\x93\x93\x94\x93", "Ov:102,100,100"},
        {"\x92\x92\x90", "Ov:100,100,100"},
        {"\x96", "Ov:100,50,100"},
        {"\x97", "Ov:100,25,100"},
        {"\x97\x95", "Ov:100,100,100"},
        {std::string(12, '\x9b'), "Ov:100,100,10"},
        {std::string(12, '\x9a'), "Ov:100,100,200"},
        {"\x9c\x9c\x9d", "Ov:100,100,101"},
        {"\x9a\x99", "Ov:100,100,100"},
        {"\x98\x9e\xff\x80", "Ov:100,100,100"},
    };
    for (const auto& c : cases) {
        SimHarness sim;
        // These bytes get no reply, so a sender must not count an "ok" for them.
        EXPECT_EQ(sim.send(c.bytes), "");
        EXPECT_THAT(sim.status(), HasSubstr(c.overrides)) << c.overrides;
    }
}

TEST(SimRealtime, CoolantTogglesAndAccessoryLetters) {
    SimHarness sim;
    sim.send("M3 S10000\n");
    sim.send("\x9b\x9b\x9b\x9b\x9b");  // spindle override 50 %
    // The report shows the speed after the override: 10000 at 50 % is 5000. The programmed S word
    // stays as it was.
    EXPECT_THAT(sim.status(), HasSubstr("|FS:0,5000|WCO:-560.000,-380.000,-70.000|Ov:100,100,50|A:S>"));
    sim.send("M8 M7\n");
    EXPECT_THAT(sim.status(), HasSubstr("|A:SFM>"));
    sim.send("\xa0");
    EXPECT_THAT(sim.status(), HasSubstr("|A:SM>"));
    // Mist was on, so three toggles end with it off; an even number would have left it on.
    sim.send("\xa1\xa1\xa1");
    EXPECT_THAT(sim.status(), HasSubstr("|A:S>"));
    sim.send("M4\n");
    EXPECT_THAT(sim.status(), HasSubstr("|A:C>"));
    sim.send("M5 M9\n");
    // With spindle and coolant off, the accessory field is left out altogether instead of standing
    // empty.
    EXPECT_THAT(sim.status(), ::testing::EndsWith("|Ov:100,100,50>"));
}

TEST(SimRealtime, FeedHoldAndCycleStart) {
    SimHarness idle;
    idle.status();
    // Without a motion there is nothing to hold. If this left a hold behind, the next move would
    // not start.
    idle.send("!");
    EXPECT_THAT(idle.status(), StartsWith("<Idle|"));

    SimHarness sim;
    sim.status();
    sim.send("G1 X10 F600\n");
    sim.run(0.5);
    sim.send("!");
    EXPECT_EQ(sim.status(), "<Hold:0|MPos:-555.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>");
    sim.run(5);
    // Five seconds pass without movement, and the 5 mm that are left are kept for the resume.
    EXPECT_EQ(sim.grbl.current.x, -555);
    sim.send("~");
    EXPECT_THAT(sim.status(), StartsWith("<Run|MPos:-555.000,"));
    sim.run(0.6);
    EXPECT_THAT(sim.status(), StartsWith("<Idle|MPos:-550.000,"));
}

TEST(SimRealtime, FeedHoldDuringHomingDoesNothing) {
    SimHarness sim;
    sim.send("$H\n");
    // Uses up the once-only "Home", so that the "Home" checked below comes from the homing cycle.
    sim.status();
    sim.send("!");
    EXPECT_FALSE(sim.grbl.hold);
    EXPECT_THAT(sim.status(), StartsWith("<Home|"));
}

// Unlike a feed hold, M0 holds a machine that stands still. Lines are still taken and answered
// during the pause, but their motions wait for the resume.
TEST(SimRealtime, ProgramPauseHoldsUntilCycleStart) {
    SimHarness sim;
    sim.status();
    EXPECT_EQ(sim.send("M0\n"), "ok\r\n");
    EXPECT_THAT(sim.status(), StartsWith("<Hold:0|"));
    EXPECT_EQ(sim.send("G1 X10 F600\n"), "ok\r\n");
    sim.run(5);
    EXPECT_EQ(sim.grbl.current.x, -560);
    EXPECT_THAT(sim.status(), StartsWith("<Hold:0|"));
    sim.send("~");
    sim.run(1.1);
    EXPECT_THAT(sim.status(), StartsWith("<Idle|MPos:-550.000,"));
}

// During a jog the feed hold byte acts as a cancel: both queued jogs are dropped and no hold
// remains to be resumed.
TEST(SimRealtime, JogCancelStopsWhereTheMachineIs) {
    for (const char* cancel : {"\x85", "!"}) {
        SimHarness sim;
        sim.status();
        sim.send("$J=G91 X10 F600\n$J=G91 X10 F600\n");
        sim.run(0.5);
        EXPECT_THAT(sim.status(), StartsWith("<Jog|MPos:-555.000,"));
        sim.send(cancel);
        EXPECT_TRUE(sim.grbl.motions.empty());
        EXPECT_FALSE(sim.grbl.hold);
        EXPECT_THAT(sim.status(), StartsWith("<Idle|MPos:-555.000,"));
        // The next incremental move starts where the jog stopped.
        sim.send("G91 G0 X1\n");
        // The planned position must fall back to where the machine stopped. From the old end of
        // the two jogs, -540, the move would lead to -539 instead.
        EXPECT_EQ(sim.grbl.motions.back().target.x, -554);
    }
}

TEST(SimRealtime, JogCancelKeepsTheMovesQueuedBehindTheJog) {
    SimHarness sim;
    sim.send("$J=G91 X10 F600\nG91 G1 X5 F600\n");
    sim.run(0.5);
    sim.send("\x85");
    ASSERT_EQ(sim.grbl.motions.size(), 1u);
    EXPECT_EQ(sim.grbl.motions[0].kind, MotionKind::Feed);
    // With a move still queued, the planned position has to be that move's end, not the point
    // where the jog stopped, or the next relative move would start from the wrong place.
    EXPECT_EQ(sim.grbl.planned, sim.grbl.motions[0].target);
}

TEST(SimRealtime, JogCancelWithoutAJogDoesNothing) {
    SimHarness sim;
    sim.send("G1 X10 F600\n");
    sim.send("\x85");
    EXPECT_EQ(sim.grbl.motions.size(), 1u);
}

// The report shows the feed after the override: five steps of -10 turn 1000 into 500. A dwell
// counts as running, but with a feed of 0.
TEST(SimRealtime, FeedShownInTheReport) {
    SimHarness sim;
    sim.status();
    sim.send("G1 X100 F1000\n\x92\x92\x92\x92\x92");
    EXPECT_THAT(sim.status(), StartsWith("<Run|MPos:-560.000,-380.000,-60.000|FS:500,0|"));

    SimHarness dwell;
    dwell.status();
    dwell.send("G4 P5\n");
    EXPECT_THAT(dwell.status(), StartsWith("<Run|MPos:-560.000,-380.000,-60.000|FS:0,0|"));
}

TEST(SimRealtime, RealtimeBytesNeverReachALine) {
    SimHarness sim;
    // The "?" is answered before the line is complete and is taken out of it, so the machine reads
    // "G0 X10" and plans X -550.
    auto replies = sim.send_lines("G0 X?10\n");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_THAT(replies[0], StartsWith("<Home|"));
    EXPECT_EQ(replies[1], "ok");
    EXPECT_EQ(sim.grbl.planned.x, -550);

    EXPECT_EQ(sim.send("G0 X1\r"), "");  // a carriage return does not end a line
    EXPECT_EQ(sim.send("\n"), "ok\r\n");
    // The literal is split because a hex escape takes in following hex digits, so "\xa92" would be
    // read as one escape. What is left of the line is "G0 X2".
    EXPECT_EQ(sim.send("G0 X\xc3\xa9" "2\n"), "ok\r\n");  // bytes from 0x80 up are dropped
    EXPECT_EQ(sim.grbl.planned.x, -558);
}

TEST(SimRealtime, WorkOffsetInTheReportCarriesG92AndToolLength) {
    SimHarness sim;
    sim.send("G55 G92 X0 Y0\nG43.1 Z2\n");  // G55 is at machine zero
    // The report adds up the three offsets. G92 gives X -560 and Y -380, Z has no G92 part, and
    // the tool length adds 2.
    EXPECT_THAT(sim.status(), HasSubstr("|WCO:-560.000,-380.000,2.000|"));
}

}  // namespace
}  // namespace tessaline::simulator
