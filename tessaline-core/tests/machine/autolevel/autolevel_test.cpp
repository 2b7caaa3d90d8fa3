/*
 * Tests the planning side of surface probing: parameters sent as JSON become a list of G-code
 * lines and a fresh probe state, or a refusal with a message for the user. A start validates its
 * input, plans the grid, then records the points, the work zero and the parameters in the shared
 * state; a stop empties that state and removes the stored map. The fixture supplies a
 * configuration store and a machine state, while the grid planner is also tested alone with plain
 * numbers.
 */
#include "machine/autolevel/autolevel.hpp"

#include "../config/config_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

using testing::parse_json;
using Kind = GridRefusal::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the little of a machine state that a start is tested with: the active coordinate system
// and the work offset, whose axes are texts.
cnc::controller::MachineState machine_in(const char* wcs, std::vector<std::string> wco) {
    cnc::controller::MachineState m;
    m.parser_state.groups = {{"motion", {"G0"}}, {"wcs", {wcs}}, {"units", {"G21"}}};
    m.status.work_offset = std::move(wco);
    return m;
}

// Each test gets its own store, probing state and machine. Tests set up autolevel_ or machine_
// before calling start and look at autolevel_ afterwards.
class AutolevelStart : public testing::ConfigFixture {
protected:
    void SetUp() override {
        make_store();
        autolevel_.store = shared_store();
    }
    std::expected<std::vector<std::string>, AutolevelEvent> start(const std::string& params) {
        return autolevel_start(autolevel_, parse_json(params), machine_);
    }
    // Returns the refusal message, or "(started)", which matches no expected message, so a start
    // that should have failed shows up in the comparison. It also checks that a refusal is a plain
    // error without a reason.
    std::string error_of(const std::string& params) {
        auto started = start(params);
        if (started) return "(started)";
        EXPECT_EQ(started.error().kind, AutolevelEvent::Kind::Error);
        EXPECT_FALSE(started.error().reason);
        return started.error().message;
    }

    Autolevel autolevel_;
    // The offset mixes a decimal text, an integer text and one that is not a number; the last must
    // come out as 0 in the recorded work zero.
    cnc::controller::MachineState machine_ = machine_in("G55", {"1.000", "-2", "abc"});
};

// The four required numbers without the outer braces, so that a test can add further members
// before closing the object.
constexpr const char* kZ = R"("clearanceZ":5,"startZ":1,"endZ":-2,"feedrate":100)";

TEST_F(AutolevelStart, TheTestProbeIsFiveLinesAndTouchesNoState) {
    // A point is planted first so that an untouched list can be told from one that was cleared or
    // planned again.
    autolevel_.state.probe_points = {{1, 2}};
    auto lines = start(std::string("{") + kZ + R"(,"mode":"test"})");
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"G90", "G0 Z5", "G0 Z1", "G38.2 Z-2 F100", "G0 Z5"}));
    EXPECT_EQ(autolevel_.state.probe_points, (std::vector<Point2>{{1, 2}}));

    // Values sent as text go into the lines exactly as sent, spaces and trailing zeros included,
    // while JSON numbers are formatted afresh: "5.0" stays Z5.0, but 1.0 becomes Z1.
    lines = start(R"({"clearanceZ":"5.0","startZ":1.0,"endZ":" -2","feedrate":"100 ","mode":"test"})");
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"G90", "G0 Z5.0", "G0 Z1", "G38.2 Z -2 F100 ", "G0 Z5.0"}));
}

TEST_F(AutolevelStart, TheGridProgramProbesEachPointAtClearance) {
    // Set beforehand to show that a grid start clears it.
    autolevel_.stale_reported = true;
    auto lines = start(std::string("{") + kZ + R"(,"startX":0,"endX":10,"stepX":10,"startY":0,"endY":0})");
    ASSERT_TRUE(lines);
    // Each point takes seven lines, and Z returns to clearance before any move in X or Y. Only the
    // first point is probed at half the feed, here 50 of 100.
    EXPECT_EQ(*lines, (std::vector<std::string>{
                          "(Auto Level: probing point 0)", "G90", "G0 Z5", "G0 X0 Y0", "G0 Z1", "G38.2 Z-2 F50", "G0 Z5",
                          "(Auto Level: probing point 1)", "G90", "G0 Z5", "G0 X10 Y0", "G0 Z1", "G38.2 Z-2 F100", "G0 Z5"}));
    const ProbeState& state = autolevel_.state;
    EXPECT_EQ(state.probe_points, (std::vector<Point2>{{0, 0}, {10, 0}}));
    EXPECT_TRUE(state.probed_positions.empty());
    EXPECT_FALSE(state.min_z || state.max_z || state.probed_at);
    EXPECT_EQ(state.probed_with, (WorkZero{"G55", {1, -2, 0}}));
    // The parameters are kept as they were sent. stepY was left out of the request, so it is
    // missing here too and no default is filled in.
    EXPECT_EQ(state.config, parse_json(R"({"clearanceZ":5,"endX":10,"endY":0,"endZ":-2,"feedrate":100,
                                           "startX":0,"startY":0,"startZ":1,"stepX":10})"));
    EXPECT_FALSE(autolevel_.stale_reported);
    EXPECT_FALSE(file_exists()) << "a start keeps the stored map as it is";
}

TEST_F(AutolevelStart, TheFirstPointProbesAtHalfTheFeedWrittenAsANumber) {
    // Halving needs the parsed number, so " 75 " gives 37.5 without spaces; later points use the
    // text unchanged. startX and startY are left out and count as 0.
    auto lines = start(R"({"clearanceZ":"5","startZ":"1","endZ":"-2","feedrate":" 75 ","endX":1,"stepX":1,"endY":1,"stepY":1})");
    ASSERT_TRUE(lines);
    // Two by two points at seven lines each make 28. Index 5 is the first probe move and 12 the
    // second; the fourth point starts at 21, with its X and Y move at 24.
    ASSERT_EQ(lines->size(), 28u);
    EXPECT_EQ((*lines)[5], "G38.2 Z-2 F37.5");
    EXPECT_EQ((*lines)[12], "G38.2 Z-2 F 75 ");
    EXPECT_EQ((*lines)[24], "G0 X1 Y1");
    EXPECT_EQ((*lines)[21], "(Auto Level: probing point 3)");
}

TEST_F(AutolevelStart, AWorkZeroWithoutACoordinateSystemIsG54) {
    // An empty machine state has neither a coordinate system nor an offset, so both fall back to
    // defaults.
    machine_ = cnc::controller::MachineState{};
    ASSERT_TRUE(start(std::string("{") + kZ + "}"));
    EXPECT_EQ(autolevel_.state.probed_with, (WorkZero{"G54", {0, 0, 0}}));
}

TEST_F(AutolevelStart, RefusalsNameTheFirstMissingNumberAndLeaveTheStateAlone) {
    // This point must survive every refusal below, which holds only if all checks come before the
    // first change to the state.
    autolevel_.state.probe_points = {{7, 7}};
    // The four required numbers are checked before the area, and an area value that is not a
    // number is reported before a step that is not positive, as the row with "abc" and 0 shows. A
    // null step counts as not positive, not as a non-number. The last row asks for 101 by 100
    // points.
    struct Case {
        std::string params;
        const char* message;
    } cases[] = {
        {"null", "Autolevel needs a number for clearanceZ."},
        {"[5, 1, -2, 100]", "Autolevel needs a number for clearanceZ."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":-2})", "Autolevel needs a number for feedrate."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":-2,"feedrate":true})", "Autolevel needs a number for feedrate."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":-2,"feedrate":[100]})", "Autolevel needs a number for feedrate."},
        {R"({"clearanceZ":5,"startZ":"x","endZ":-2,"feedrate":100})", "Autolevel needs a number for startZ."},
        {R"({"clearanceZ":"Infinity","startZ":1,"endZ":-2,"feedrate":100})", "Autolevel needs a number for clearanceZ."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":null,"feedrate":100})", "Autolevel needs a number for endZ."},
        // Texts that would carry a line break or a real-time byte into a probe line.
        {R"({"clearanceZ":"5\r","startZ":1,"endZ":-2,"feedrate":100})", "Autolevel needs a number for clearanceZ."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":"-2\n","feedrate":100})", "Autolevel needs a number for endZ."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":-2,"feedrate":"100\u2004"})", "Autolevel needs a number for feedrate."},
        {R"({"clearanceZ":5,"startZ":1,"endZ":-2,"feedrate":"\u0085100"})", "Autolevel needs a number for feedrate."},
        {R"({"clearanceZ":5,"startZ":"\u00a01","endZ":-2,"feedrate":100})", "Autolevel needs a number for startZ."},
        {R"({"clearanceZ":5,"startZ":"1\u000b","endZ":-2,"feedrate":100})", "Autolevel needs a number for startZ."},
        {std::string("{") + kZ + R"(,"stepX":0})", "The probing step must be greater than zero."},
        {std::string("{") + kZ + R"(,"stepY":-1})", "The probing step must be greater than zero."},
        {std::string("{") + kZ + R"(,"stepY":null})", "The probing step must be greater than zero."},
        {std::string("{") + kZ + R"(,"stepX":"abc"})", "The probing area must be numbers."},
        {std::string("{") + kZ + R"(,"stepX":"abc","stepY":0})", "The probing area must be numbers."},
        {std::string("{") + kZ + R"(,"endX":{}})", "The probing area must be numbers."},
        {std::string("{") + kZ + R"(,"endX":100,"stepX":1,"endY":99,"stepY":1})",
         "10100 points is too many to probe (at most 10000). Use a larger step."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.params), c.message) << c.params;
        EXPECT_EQ(autolevel_.state.probe_points, (std::vector<Point2>{{7, 7}})) << c.params;
    }
    EXPECT_TRUE(start(std::string("{") + kZ + R"(,"clearanceZ":"5\t"})"));
}

TEST_F(AutolevelStart, OnlyTheExactModeTestProbesOnce) {
    // The mode is compared with case, so "Test" plans a grid. With no area given, that grid is the
    // single point 0, 0 and its seven lines.
    auto lines = start(std::string("{") + kZ + R"(,"mode":"Test"})");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 7u);
    EXPECT_EQ(autolevel_.state.probe_points, (std::vector<Point2>{{0, 0}}));
}

TEST_F(AutolevelStart, AStartAboveItsEndPlansNothing) {
    // An empty area is no refusal: the start succeeds with no lines and an empty point list, so
    // callers must expect an empty program.
    auto lines = start(std::string("{") + kZ + R"(,"startX":10,"endX":0})");
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
    EXPECT_TRUE(autolevel_.state.probe_points.empty());
    EXPECT_TRUE(autolevel_.state.probed_positions.empty());
}

// X runs fastest and Y moves on after each row. Coordinates come from adding the step again and
// again, and a point is kept while it is not past the end: 0.1 + 0.1 + 0.1 is slightly more than
// 0.3 in doubles, so that row stops at 0.2.
TEST(PlanProbeGrid, PlansRowsByRepeatedAddition) {
    struct Case {
        const char* name;
        std::array<double, 6> area;  // startX, endX, stepX, startY, endY, stepY
        std::vector<Point2> points;
    } cases[] = {
        {"two points in x", {0, 10, 10, 0, 0, 10}, {{0, 0}, {10, 0}}},
        {"0.1 steps stop below the sum past the end", {0, 0.3, 0.1, 0, 0, 1}, {{0, 0}, {0.1, 0}, {0.2, 0}}},
        {"rows go up in y and restart at startX", {1, 2, 1, -1, 0, 1}, {{1, -1}, {2, -1}, {1, 0}, {2, 0}}},
        {"a start above its end", {10, 0, 1, 0, 5, 1}, {}},
        {"an end that is not reached exactly", {0, 2.5, 1, 0, 0, 1}, {{0, 0}, {1, 0}, {2, 0}}},
    };
    for (const auto& c : cases) {
        auto [sx, ex, stx, sy, ey, sty] = c.area;
        auto plan = plan_probe_grid(sx, ex, stx, sy, ey, sty);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(*plan, c.points) << c.name;
    }
    auto tenths = plan_probe_grid(0, 0.3, 0.1, 0, 0, 1);
    EXPECT_EQ((*tenths)[2].x, 0.1 + 0.1);
}

// Values that are not finite are refused first, then steps that are not positive, then the number
// of points. The refusal carries a count only in the last case, 0 otherwise. For 0 to 100 by 0 to
// 99 in steps of 1 it is 101 * 100 = 10100.
TEST(PlanProbeGrid, RefusesInItsOrder) {
    struct Case {
        const char* name;
        std::array<double, 6> area;
        GridRefusal refusal;
    } cases[] = {
        {"not finite before the step", {0, 10, 0, kNaN, 0, 1}, {Kind::AreaNotNumbers, 0}},
        {"an infinite end", {0, kInf, 1, 0, 0, 1}, {Kind::AreaNotNumbers, 0}},
        {"a zero step", {0, 10, 1, 0, 10, 0}, {Kind::StepNotPositive, 0}},
        {"101 x 100", {0, 100, 1, 0, 99, 1}, {Kind::TooManyPoints, 10100}},
        {"an estimate past 64 bits saturates", {0, 1e300, 1e-300, 0, 1e300, 1e-300}, {Kind::TooManyPoints, UINT64_MAX}},
        // The estimate allows 10001 points, but x never moves past 1e17 by
        // adding 1: generation stops at the 10001st point.
        {"a step below the spacing of doubles", {1e17, 1e17 + 10000, 1, 0, 0, 1}, {Kind::TooManyPoints, 10001}},
        {"10001 points as estimated", {0, 10000, 1, 0, 0, 1}, {Kind::TooManyPoints, 10001}},
    };
    for (const auto& c : cases) {
        auto [sx, ex, stx, sy, ey, sty] = c.area;
        auto plan = plan_probe_grid(sx, ex, stx, sy, ey, sty);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error(), c.refusal) << c.name;
    }
    // The limit itself is allowed: 100 by 100 points are exactly 10000, and the last one lies on
    // both ends of the area.
    auto most = plan_probe_grid(0, 99, 1, 0, 99, 1);
    ASSERT_TRUE(most);
    EXPECT_EQ(most->size(), 10000u);
    EXPECT_EQ(most->back(), (Point2{99, 99}));
}

TEST(PlanProbeGrid, RefusalTexts) {
    // The count plays no part in the first two texts; only the third prints it.
    EXPECT_EQ(probe_area_error_text({Kind::StepNotPositive, 0}), "The probing step must be greater than zero.");
    EXPECT_EQ(probe_area_error_text({Kind::AreaNotNumbers, 0}), "The probing area must be numbers.");
    EXPECT_EQ(probe_area_error_text({Kind::TooManyPoints, 10001}),
              "10001 points is too many to probe (at most 10000). Use a larger step.");
}

TEST(ProbeConfigEntries, CopiesTheProbingParametersAsSent) {
    // Only known probing parameters are copied, so mode and zz drop out. Values are not checked
    // here: a list and a null pass through. Input that is not an object gives an empty result.
    EXPECT_EQ(probe_config_entries(parse_json(R"({"mode":"grid","stepX":"5","feedrate":[1],"zz":1,"endZ":null})")),
              parse_json(R"({"endZ":null,"feedrate":[1],"stepX":"5"})").as_object());
    EXPECT_EQ(probe_config_entries(parse_json("[1]")), json::Object{});
}

// Adds nothing to the fixture; the separate type gives the stop tests their own suite name.
class AutolevelStop : public AutolevelStart {};

TEST_F(AutolevelStop, EmptiesTheStateAndForgetsTheStoredMap) {
    {
        // The inner block releases the store before it is locked again below.
        auto held = store().lock();
        held.config().surface_map = MachineSurfaceMap{{{1, 2, 3}}, {{1, 2}}, 3.0, 3.0, {}, {}, 5};
        ASSERT_TRUE(held.save());
    }
    // The state starts out equal to the stored map, so the stop has something to clear in both
    // places.
    autolevel_.state = *store().lock().config().surface_map;
    autolevel_.stale_reported = true;
    ASSERT_TRUE(autolevel_stop(autolevel_));
    EXPECT_EQ(autolevel_.state, ProbeState{});
    // Unlike a grid start, a stop leaves this flag as it was.
    EXPECT_TRUE(autolevel_.stale_reported);
    EXPECT_FALSE(saved_config().surface_map);
}

TEST_F(AutolevelStop, AFailedSaveIsReturnedAndTheStateStaysEmpty) {
    autolevel_.state.probe_points = {{1, 2}};
    // From here on saving fails, so the stop can empty the state in memory but cannot write the
    // change.
    break_saves();
    auto stopped = autolevel_stop(autolevel_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Is a directory");
    // Clearing does not depend on the save: the caller gets the error, yet the points are gone and
    // are not put back.
    EXPECT_EQ(autolevel_.state, ProbeState{});
}

}  // namespace
}  // namespace tessaline::machine
