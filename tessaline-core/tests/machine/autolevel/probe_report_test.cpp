/*
 * Feeds probe reports to the auto-levelling and checks the heights, events and saved map that come
 * out. An accepted report is turned into a height in work coordinates and millimetres, joined to
 * the next planned point and added to the ProbeState; the last one also completes the probing and
 * saves it. Order therefore matters: the nth accepted report belongs to the nth planned point. The
 * status, staleness and JSON tests need no store and work on states built by hand.
 */
#include "machine/autolevel/probe_report.hpp"

#include "../config/config_fixture.hpp"

#include <gtest/gtest.h>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/writer.hpp>

#include "machine/autolevel/probe_records.hpp"

#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

using testing::parse_json;

// NaN equals nothing, itself included, so an ignored report fails a comparison with a height and
// has to be tested with std::isnan.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// Positions are texts, as in a status report. X and y are 0 in both systems, so the only work
// offset is machine_z minus work_z.
cnc::controller::MachineState machine_at(std::string machine_z, std::string work_z, const char* units = "G21") {
    cnc::controller::MachineState m;
    m.status.machine_position = std::vector<std::string>{"0.000", "0.000", std::move(machine_z)};
    m.status.work_position = std::vector<std::string>{"0.000", "0.000", std::move(work_z)};
    m.parser_state.groups = {{"wcs", {"G54"}}, {"units", {units}}};
    return m;
}

ProbeReport report_z(std::string z, bool success = true) {
    return {std::vector<std::string>{"0.000", "0.000", std::move(z)}, success};
}

// Wires an Autolevel to the fixture's store, so a completed probing lands in the temporary file
// and can be read back with saved_config().
class ProbeReports : public testing::ConfigFixture {
protected:
    void SetUp() override {
        make_store();
        autolevel_.store = shared_store();
    }
    // Starts from a fresh state, so heights, limits and times of an earlier plan in the same test
    // cannot leak into the next one.
    void plan(std::vector<Point2> points) {
        autolevel_.state = ProbeState{};
        autolevel_.state.probe_points = std::move(points);
    }
    std::vector<AutolevelEvent> report(const ProbeReport& r, const cnc::controller::MachineState& m) {
        return autolevel_on_probe_report(autolevel_, r, m);
    }
    // The z recorded for one report at the first of two points.
    double recorded_z(const ProbeReport& r, const cnc::controller::MachineState& m) {
        // The second point keeps the probing unfinished: one report gives an update and nothing is
        // saved.
        plan({{1, 2}, {3, 4}});
        const auto events = report(r, m);
        if (events.empty()) return kNoValue;
        return autolevel_.state.probed_positions.at(0).z;
    }

    Autolevel autolevel_;
};

TEST_F(ProbeReports, TheHeightIsInWorkCoordinatesAndMillimetres) {
    // The work offset is -10 - (-2) = -8, so the height is -12.5 - (-8) = -4.5.
    EXPECT_EQ(recorded_z(report_z("-12.5"), machine_at("-10.000", "-2.000")), -4.5);

    auto inches = machine_at("-10.000", "-2.000");
    inches.settings["$13"] = "1";
    // With $13 at 1 the reported figures are inches, so the same height becomes -4.5 * 25.4 =
    // -114.3.
    EXPECT_EQ(recorded_z(report_z("-12.5"), inches), -114.3);
    inches.settings["$13"] = "1.0";
    EXPECT_EQ(recorded_z(report_z("-12.5"), inches), -4.5) << "only the exact text 1 means inches";

    // The offset 0.30000000000000004 is rounded to 0.300 and read back as 0.3.
    EXPECT_EQ(recorded_z(report_z("0"), machine_at("0.30000000000000004", "0")), -0.3);
    EXPECT_TRUE(std::isnan(recorded_z(report_z("1e1"), machine_at("[5]", "0")))) << "an unreadable position is ignored";
    // Exponents and surrounding blanks are readable and an empty text counts as 0: 10 - (5 - 0) =
    // 5.
    EXPECT_EQ(recorded_z(report_z("1e1"), machine_at(" 5 ", "")), 5.0);
}

TEST_F(ProbeReports, InchUnitsScaleThePlannedPoint) {
    plan({{1, 2}, {3, 4}});
    // G20 scales the planned x and y by 25.4, giving 25.4 and 50.8. The height stays -1, because
    // its unit follows $13 and not the units word of the parser state.
    ASSERT_EQ(report(report_z("-1"), machine_at("0", "0", "G20")).size(), 1u);
    EXPECT_EQ(autolevel_.state.probed_positions[0], (Point3{25.4, 50.8, -1}));
    // The units word must match in case: "g20" leaves the point 3, 4 unscaled. This is the second
    // of two points, hence the additional completion event.
    ASSERT_EQ(report(report_z("-1"), machine_at("0", "0", "g20")).size(), 2u);
    EXPECT_EQ(autolevel_.state.probed_positions[1], (Point3{3, 4, -1}));
}

TEST_F(ProbeReports, ReportsOutsideAProbingOrWithoutAHeightAreIgnored) {
    plan({{1, 2}, {3, 4}});
    const auto m = machine_at("-10.000", "-2.000");
    auto no_machine = m;
    no_machine.status.machine_position.reset();
    auto short_work = m;
    // A position with too few coordinates makes the report ignored, unlike an empty z text, which
    // counts as 0.
    short_work.status.work_position = std::vector<std::string>{"0", "0"};
    const struct Case {
        const char* name;
        ProbeReport report;
        cnc::controller::MachineState machine;
    } cases[] = {
        {"an unsuccessful probe", report_z("-12.5", false), m},
        {"no coordinates", ProbeReport{std::nullopt, true}, m},
        {"two coordinates", ProbeReport{std::vector<std::string>{"1", "2"}, true}, m},
        {"an unreadable z", report_z("z"), m},
        {"no machine position", report_z("-12.5"), no_machine},
        {"a short work position", report_z("-12.5"), short_work},
    };
    // The cases share one plan, because an ignored report must leave no position and no lowest
    // height behind.
    for (const auto& c : cases) {
        EXPECT_TRUE(report(c.report, c.machine).empty()) << c.name;
        EXPECT_TRUE(autolevel_.state.probed_positions.empty()) << c.name;
        EXPECT_FALSE(autolevel_.state.min_z) << c.name;
    }

    // 1e308 * 25.4 is beyond the largest double, about 1.8e308, so the report is dropped instead
    // of recording an infinite coordinate.
    plan({{1e308, 0}});
    EXPECT_TRUE(report(report_z("-12.5"), machine_at("0", "0", "G20")).empty()) << "a point past the doubles in mm";
    EXPECT_TRUE(autolevel_.state.probed_positions.empty());

    plan({});
    EXPECT_TRUE(report(report_z("-12.5"), m).empty()) << "no probing";
    plan({{0, 0}});
    // One position for one planned point means the probing is complete, so a further report has no
    // point to belong to and must not be appended.
    autolevel_.state.probed_positions = {{0, 0, 1}};
    EXPECT_TRUE(report(report_z("-12.5"), m).empty()) << "a complete probing";
    EXPECT_EQ(autolevel_.state.probed_positions.size(), 1u);
}

TEST_F(ProbeReports, ATwoPointGridReportsProgressThenCompletesAndIsKept) {
    plan({{0, 0}, {10, 0}});
    // The offset is -8 again, so the first height is -4.5. It is both the lowest and the highest
    // so far, which makes the deviation 0.
    auto events = report(report_z("-12.5"), machine_at("-10.000", "-2.000"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], AutolevelEvent::update(parse_json(
                             R"({"current":1,"maxDeviation":0.0,"maxZ":-4.5,"minZ":-4.5,
                                 "probedPos":{"x":0.0,"y":0.0,"z":-4.5},"total":2})")));
    // An unfinished grid is held in memory only; the file first appears with the last point.
    EXPECT_FALSE(file_exists());

    // The second height is -7.75 + 8 = 0.25, and the deviation is highest minus lowest: 0.25 -
    // (-4.5) = 4.75. The update comes before the completion event.
    events = report(report_z("-7.75"), machine_at("-10.000", "-2.000"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], AutolevelEvent::update(parse_json(
                             R"({"current":2,"maxDeviation":4.75,"maxZ":0.25,"minZ":-4.5,
                                 "probedPos":{"x":10.0,"y":0.0,"z":0.25},"total":2})")));
    EXPECT_EQ(events[1], AutolevelEvent::complete());
    EXPECT_EQ(saved_config().surface_map, autolevel_.state);
    // Completion saves the map without a time; probed_at is filled in by the later
    // autolevel_forget call.
    EXPECT_FALSE(saved_config().surface_map->probed_at);

    // The call puts the given time into the state and saves again, with the probed positions kept.
    ASSERT_TRUE(autolevel_forget(autolevel_, 1700000000123));
    EXPECT_EQ(autolevel_.state.probed_at, 1700000000123u);
    EXPECT_EQ(saved_config().surface_map, autolevel_.state);
}

TEST_F(ProbeReports, AFailedSaveStillCompletesTheProbing) {
    plan({{0, 0}});
    // The store exists already, so only writing fails from here on. Completion is still announced,
    // since the heights are held in memory.
    break_saves();
    const auto events = report(report_z("-1"), machine_at("0", "0"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], AutolevelEvent::complete());
    // False reports the failed save, yet the time is set in the state all the same. A later
    // successful save_surface_map therefore writes it without probing again.
    EXPECT_FALSE(autolevel_forget(autolevel_, 5));
    EXPECT_EQ(autolevel_.state.probed_at, 5u);
    mend_saves();
    ASSERT_TRUE(save_surface_map(autolevel_));
    EXPECT_EQ(saved_config().surface_map->probed_at, 5u);
}

// Planned points keep their default values; the status tests depend only on how many there are.
// Passing more planned points than positions makes an unfinished probing.
ProbeState probed(std::size_t planned, std::vector<Point3> positions) {
    ProbeState state;
    state.probe_points.resize(planned);
    state.probed_positions = std::move(positions);
    return state;
}

TEST(AutolevelStatus, FingerprintsOnlyACompleteProbingOfThreePoints) {
    // Both points are probed, but a fingerprint needs at least three. The state records no work
    // zero, so it is not stale either.
    auto status = autolevel_status(probed(2, {{0, 0, 1}, {1, 0, 2}}), WorkZero{"G54", {}});
    EXPECT_EQ(status, AutolevelEvent::map(parse_json(R"({"positions":[{"x":0.0,"y":0.0,"z":1.0},{"x":1.0,"y":0.0,"z":2.0}],
                                                        "stale":false,"total":2})")));
    // Three positions would be enough, but one of the four planned points is still open, so there
    // is no fingerprint.
    status = autolevel_status(probed(4, {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}), WorkZero{"G54", {}});
    EXPECT_FALSE(status.payload.find("fingerprint"));
    EXPECT_EQ(status.payload.find("total")->as_u64(), 4u);

    // Node: crypto.createHash("sha256").update(text).digest("hex") over the
    // canonical text of the map document.
    ProbeState state = probed(3, {{0, 0, 1e21}, {1e-7, 2.5, -1}, {3, 4, 5}});
    // Comparing the text first tells a change in the document apart from a change in the hashing.
    ASSERT_EQ(job::write_surface_map_json(hub::probe_frame_record(state.probed_positions, 0, std::nullopt)),
              R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0.0,"y":0.0,"z":0.0}},"units":"mm",)"
              R"("points":[[0.0,0.0,1e+21],[1e-7,2.5,-1.0],[3.0,4.0,5.0]]})");
    // The current G55 does not enter the digest. A state without a recorded work zero is hashed as
    // G54 at 0, 0, 0, and without a time as probedAt 0.
    status = autolevel_status(state, WorkZero{"G55", {}});
    EXPECT_EQ(status.payload.find("fingerprint")->as_string(),
              "a5e06da13362414f2663604a46057c785b0a6f58f5ddae35ed6928be0d246bdb");
    EXPECT_EQ(status.payload.find("probedAt")->as_u64(), 0u);
    EXPECT_EQ(status.payload.find("stale")->as_bool(), false);
    EXPECT_EQ(status.payload.find("total")->as_u64(), 3u);
}

TEST_F(ProbeReports, AProbedGridIsFingerprintedUnderItsWorkZeroAndTime) {
    plan({{0, 0}, {10, 0}, {20, 0}});
    autolevel_.state.probed_with = WorkZero{"G55", {1.5, -2, 0}};
    report(report_z("-12.5"), machine_at("-10.000", "-2.000"));
    report(report_z("0.25"), machine_at("0.000", "0.000"));
    // The height goes into the document with all its digits; the rounding to three decimals
    // applies to the work offset, which is 0 here.
    ASSERT_EQ(report(report_z("-0.30000000000000004"), machine_at("0.000", "0.000")).size(), 2u);
    // The time is part of the hashed text, so it has to be set before the status is taken.
    ASSERT_TRUE(autolevel_forget(autolevel_, 1700000000123));
    const auto status = autolevel_status(autolevel_.state, WorkZero{"G55", {1.5, -2, 0}});
    // Node's SHA-256 of {"version":1,"probedAt":1700000000123,"probedWith":{"wcs":"G55","wco":{"x":1.5,
    // "y":-2.0,"z":0.0}},"units":"mm","points":[[0.0,0.0,-4.5],[10.0,0.0,0.25],[20.0,0.0,-0.30000000000000004]]}
    EXPECT_EQ(status.payload.find("fingerprint")->as_string(),
              "6180c8575144ffe64531a4322216f6248e05df77fb5e9494ee6f0f7187794dd7");
    EXPECT_EQ(status.payload.find("probedAt")->as_u64(), 1700000000123u);
}

// The map is stale once the system's name differs or an axis has moved by more than the tolerance,
// which these cases place between 0.0009 and 0.0011. For y, 20 - 19.9989 = 0.0011 is over it. A
// NaN coordinate does not count as moved.
TEST(AutolevelStatus, StaleWhenTheWorkZeroMoved) {
    ProbeState state = probed(1, {{0, 0, 0}});
    state.probed_with = WorkZero{"G54", {10, 20, -5}};
    const struct Case {
        const char* name;
        WorkZero current;
        bool stale;
    } cases[] = {
        {"the same", {"G54", {10, 20, -5}}, false},
        {"0.002 in x", {"G54", {10.002, 20, -5}}, true},
        {"0.0005 in x", {"G54", {10.0005, 20, -5}}, false},
        {"0.0009 in z", {"G54", {10, 20, -5.0009}}, false},
        {"0.0011 in y", {"G54", {10, 19.9989, -5}}, true},
        {"NaN counts as within", {"G54", {kNoValue, 20, kNoValue}}, false},
        {"another system", {"G55", {10, 20, -5}}, true},
        {"the system's name differs in case", {"g54", {10, 20, -5}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autolevel_stale(state, c.current), c.stale) << c.name;
        EXPECT_EQ(autolevel_status(state, c.current).payload.find("stale")->as_bool(), c.stale) << c.name;
    }
    // With no work zero recorded there is nothing to compare, so no current work zero makes the
    // map stale.
    state.probed_with.reset();
    EXPECT_FALSE(autolevel_stale(state, WorkZero{"G55", {1, 2, 3}}));
}

TEST(SurfaceMapJson, IsTheStoredFormUnderState) {
    ProbeState state = probed(0, {{1, 2, 3}});
    state.probe_points = {{1, 2}};
    state.min_z = 3;
    // Unset config, limits and work zero are written as null, while an unset probedAt is left out
    // altogether.
    EXPECT_EQ(surface_map_json(state),
              parse_json(R"({"state":{"config":null,"maxZ":null,"minZ":3.0,"probePoints":[{"x":1.0,"y":2.0}],
                             "probedPositions":[{"x":1.0,"y":2.0,"z":3.0}],"probedWith":null}})"));
    state.probed_with = WorkZero{"G54", {0, 0, 1}};
    state.probed_at = 9;
    state.config = parse_json(R"({"stepX":1})");
    // Comparing the written text, not the parsed value, also fixes the order of the keys and the
    // form of the numbers.
    EXPECT_EQ(json::write_value(surface_map_json(state)),
              R"({"state":{"config":{"stepX":1},"maxZ":null,"minZ":3.0,"probePoints":[{"x":1.0,"y":2.0}],)"
              R"("probedAt":9,"probedPositions":[{"x":1.0,"y":2.0,"z":3.0}],)"
              R"("probedWith":{"wco":{"x":0.0,"y":0.0,"z":1.0},"wcs":"G54"}}})");
    EXPECT_EQ(positions_json(std::vector<Point3>{{1, 2, 3}}), parse_json(R"([{"x":1.0,"y":2.0,"z":3.0}])").as_array());
}

}  // namespace
}  // namespace tessaline::machine
