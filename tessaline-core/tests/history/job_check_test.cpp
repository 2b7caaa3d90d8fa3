/*
 * Pins the warnings a job gets before it starts, their order, wording and numbers, along with the
 * fingerprint made from them. Small builders make a job, a machine context and perhaps a surface
 * map; check_job turns these into warnings, and texts prints them as one JSON line each for an
 * exact comparison. In the cases here an alarm comes first, then travel, the missing estimate,
 * refused lines and last the builder's own warnings. Because whole outputs are compared, a builder
 * must not cause a warning its case does not expect.
 */
#include "history/job_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>
#include "tests/job/store_testing.hpp"

namespace tessaline::history {
namespace {

const std::string kMapA = std::string(64, 'a');
const std::string kMapB = std::string(64, 'b');

// The height is set as a number after parsing, so a value such as -5.0000000001 reaches the check
// as the caller's exact double.
job::Operation grid_operation(double machine_z) {
    auto params = json::parse(R"({"columns":2,"rows":1,"gap":0,"pitch":{"x":10,"y":10},"kept":[[1,1],[2,1]],)"
                              R"("order":"rows","link":{"machineZ":0,"spindleDwellSeconds":0}})");
    json::Value value = *params;
    value["link"]["machineZ"] = json::Value(machine_z);
    return job::Operation{"grid", 1, "repeat_in_grid", value};
}

job::Operation surface_operation(const std::string& map) {
    json::Object params;
    params.emplace("map", map);
    return job::Operation{"surfaceMap", 1, "surface_map", json::Value(std::move(params))};
}

// The estimate is there by default because a job without one gets a warning of its own, which
// would turn up in every other case. Passing no bounds leaves the travel check nothing to compare.
job::Job job_with(std::vector<job::Operation> operations, std::optional<job::Bounds> bounds, bool estimate = true) {
    job::Job j;
    j.revision = 3;
    j.recipe.operations = std::move(operations);
    job::Product product;
    product.state = job::ProductState::Ready;
    product.checksum = std::string(64, 'c');
    product.bounds = bounds;
    if (estimate) product.estimate = json::Value(json::Object{{"ms", 5}});
    j.product = product;
    return j;
}

// Z always spans -1 to 0, which stays inside the 100 mm of travel at a Z offset of 0, so these
// bounds bring no Z warning.
job::Bounds bounds(double min_x, double max_x, double min_y = 0, double max_y = 0) {
    return job::Bounds{{min_x, min_y, -1}, {max_x, max_y, 0}};
}

// Machine coordinates run from minus the travel up to 0 on each axis, and a work position plus the
// offset gives the machine position. With 300 mm of X travel and an offset of -5, a job from 0 to
// 10 covers -5 to 5 and ends 5 mm past the limit.
JobCheckContext homed_context(job::Xyz offset, job::Xyz travel = {300, 300, 100}) {
    JobCheckContext c;
    c.homed = true;
    c.travel = travel;
    c.offset = offset;
    return c;
}

// Each warning ends with a newline, so no warnings give an empty string and two can be written as
// joined literals.
std::string texts(const std::vector<job::Warning>& warnings) {
    std::string out;
    for (const auto& w : warnings) out += json::write_value(warning_to_json(w)) + "\n";
    return out;
}

struct CheckCase {
    const char* name;
    job::Job job;
    JobCheckContext context;
    std::optional<job::SurfaceMap> map;
    std::string expected;  // one warning's JSON per line
};

class JobCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(JobCheck, GivesTheWarningsInOrder) {
    EXPECT_EQ(texts(check_job(GetParam().job, GetParam().context, GetParam().map)), GetParam().expected);
}

// The work zero counts as moved when either part differs: G55 against G54 is enough with equal
// offsets, and so is 2.002 against 2 on one axis. A NaN offset gives no warning, since comparisons
// with NaN are false.
job::SurfaceMap probed(std::string wcs, job::Xyz wco) {
    job::SurfaceMap map;
    map.probed_at = 77;
    map.probed_with = job::ProbedWith{std::move(wcs), wco};
    return map;
}

// The link setting of -5 matches grid_operation(-5), so a grid at that height stays silent and the
// map cases can look at the work zero and the current map alone.
JobCheckContext with_work_zero(std::string wcs, job::Xyz offset, std::optional<CurrentSurfaceMap> current) {
    JobCheckContext c;
    c.homed = true;
    c.link_z_setting = -5;
    c.work_zero = WorkZero{std::move(wcs), offset};
    c.current_surface_map = std::move(current);
    return c;
}

const std::string kPositive5 =
    R"({"axis":"X","kind":"outOfTravel","message":"The job goes 5.000 mm past the machine's travel on X.","overshoot":5.0,"side":"positive"})"
    "\n";

// The travel tolerance is 0.01 mm. A maximum of 10.01 at offset -10 stays within it; 10.0101 does
// not, and its message rounds to 0.010 while the overshoot member keeps the full double. In
// NegativeOvershoot, Y reaches -2 - 299 = -301, 1 mm below -300. In BothEndsGiveThePositiveOnly, X
// also runs to -405, yet one warning per axis is given and the positive side wins. A newer map is
// reported even without the older map's document; its probe time is then null.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobCheck,
    ::testing::Values(
        CheckCase{"PositiveOvershoot", job_with({}, bounds(0, 10)), homed_context({-5, -1, 0}), std::nullopt, kPositive5},
        CheckCase{"AtTheToleranceNothing", job_with({}, bounds(0, 10.01)), homed_context({-10, -1, 0}), std::nullopt, ""},
        CheckCase{"PastTheTolerance", job_with({}, bounds(0, 10.0101)), homed_context({-10, -1, 0}), std::nullopt,
                  R"({"axis":"X","kind":"outOfTravel","message":"The job goes 0.010 mm past the machine's travel on X.","overshoot":0.010099999999999554,"side":"positive"})"
                  "\n"},
        CheckCase{"NegativeOvershoot", job_with({}, bounds(-1, 0, -2, 100)), homed_context({-1, -299, 0}), std::nullopt,
                  R"({"axis":"Y","kind":"outOfTravel","message":"The job goes 1.000 mm past the machine's travel on Y.","overshoot":1.0,"side":"negative"})"
                  "\n"},
        CheckCase{"BothEndsGiveThePositiveOnly", job_with({}, bounds(-400, 10)), homed_context({-5, -1, 0}), std::nullopt,
                  kPositive5},
        CheckCase{"NotHomedGivesNoTravelWarning",
                  job_with({}, bounds(0, 10)),
                  [] {
                      auto c = homed_context({-5, -1, 0});
                      // The numbers are those of PositiveOvershoot, so homing alone decides.
                      // Without links in the job there is no notHomed warning either.
                      c.homed = false;
                      return c;
                  }(),
                  std::nullopt, ""},
        CheckCase{"GridNotHomedAndNoLinkSetting", job_with({grid_operation(-5)}, std::nullopt), JobCheckContext{},
                  std::nullopt,
                  R"({"kind":"notHomed","message":"The machine has not homed since it was switched on: the links between pieces rise to a machine height that means nothing yet."})"
                  "\n"
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links rise to Z-5 in machine coordinates.","recipe":-5.0})"
                  "\n"},
        CheckCase{"LinkChangedByATenBillionth",
                  job_with({grid_operation(-5.0000000001)}, std::nullopt),
                  [] {
                      // Link heights are compared without the tolerance used for travel: a
                      // difference of 0.0000000001 is already reported.
                      JobCheckContext c;
                      c.homed = true;
                      c.link_z_setting = -5;
                      return c;
                  }(),
                  std::nullopt,
                  R"({"kind":"linkZChanged","message":"The links rise to Z-5.0000000001 in machine coordinates; the machine's setting is now Z-5.","recipe":-5.0000000001,"setting":-5.0})"
                  "\n"},
        CheckCase{"LinkEqual", job_with({grid_operation(-5)}, std::nullopt), with_work_zero("G54", {}, std::nullopt),
                  std::nullopt, ""},
        CheckCase{"NewerMapWithoutDocument", job_with({surface_operation(kMapA)}, std::nullopt),
                  with_work_zero("G54", {}, CurrentSurfaceMap{kMapB, 99}), std::nullopt,
                  R"({"currentMap":{"map":")" + kMapB + R"(","probedAt":99},"kind":"newerSurfaceMap","message":"A newer surface map exists; this job uses an older one.","recipeMap":{"map":")" +
                      kMapA + R"(","probedAt":null}})" + "\n"},
        CheckCase{"SameMapButOtherWcs", job_with({surface_operation(kMapA)}, std::nullopt),
                  with_work_zero("G55", {1, 2, 3}, CurrentSurfaceMap{kMapA, 77}), probed("G54", {1, 2, 3}),
                  R"({"kind":"workZeroMoved","map":")" + kMapA +
                      R"(","message":"The work zero moved since this surface map was probed."})" + "\n"},
        CheckCase{"OffsetMovedByTwoThousandths", job_with({surface_operation(kMapA)}, std::nullopt),
                  with_work_zero("G54", {1, 2.002, 3}, std::nullopt), probed("G54", {1, 2, 3}),
                  R"({"kind":"workZeroMoved","map":")" + kMapA +
                      R"(","message":"The work zero moved since this surface map was probed."})" + "\n"},
        CheckCase{"NanOffsetDoesNotCount", job_with({surface_operation(kMapA)}, std::nullopt),
                  with_work_zero("G54", {1, std::numeric_limits<double>::quiet_NaN(), 3}, std::nullopt),
                  probed("G54", {1, 2, 3}), ""},
        CheckCase{"NoProductNoEstimateNoTravel",
                  [] {
                      auto j = job_with({}, bounds(0, 10));
                      // Dropping the product takes its bounds along with its estimate, so the 5 mm
                      // overshoot of this context goes unreported and the missing estimate is the
                      // only warning.
                      j.product.reset();
                      return j;
                  }(),
                  homed_context({-5, -1, 0}), std::nullopt,
                  R"({"kind":"estimateUnavailable","message":"This job has no estimated time: its end time will not be shown."})"
                  "\n"},
        CheckCase{"BuilderWarningsComeLast",
                  [] {
                      auto j = job_with({}, bounds(0, 10), false);
                      job::Description d;
                      job::Warning w;
                      w.kind = "built";
                      w.operation = "grid";
                      w.message = "m";
                      d.warnings.push_back(w);
                      j.description = d;
                      return j;
                  }(),
                  homed_context({-5, -1, 0}), std::nullopt,
                  kPositive5 +
                      R"({"kind":"estimateUnavailable","message":"This job has no estimated time: its end time will not be shown."})"
                      "\n"
                      R"({"kind":"built","message":"m","operation":"grid"})"
                      "\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The links of a grid against the work zero and the program's top, in machine
// Z: a link below either is its own warning, and no text says it rises.
job::Job grid_job(double link_z, double top_z) {
    // The top is given in work coordinates, the link in machine coordinates. They can be compared
    // once the work offset is added: a top of 5 over a zero at -70 lies at -65.
    return job_with({grid_operation(link_z)}, job::Bounds{{0, 0, -1}, {10, 0, top_z}});
}

// The offsets keep the job inside its travel, X from -200 to -190 and Z down to -71 for a zero at
// -70, so only link warnings appear. With no setting, linkZNotSet comes along in most cases.
JobCheckContext zero_at(double machine_z) {
    JobCheckContext c = homed_context({-200, -100, machine_z});
    c.link_z_setting = std::nullopt;
    return c;
}

const char* const kBelowZero75 =
    R"({"depth":5.0,"kind":"linkBelowWorkZero","message":"The links between pieces run at Z-75 in machine coordinates, 5.000 mm below the work zero (Z-70): the tool would move through the stock between pieces.","recipe":-75.0,"workZero":-70.0})"
    "\n";

// With the zero at -70 and the top at 5, a link at -68 clears the zero but lies 3 mm below the top
// at -65. A link at -65.005 is within 0.01 mm of the top and still counts as rising. At -75 with a
// top of 0 the link is below both, and only the work zero warning is given. The verb in the other
// messages follows the same result, "run" when the link is too low and "rise" otherwise.
INSTANTIATE_TEST_SUITE_P(
    LinkDepth, JobCheck,
    ::testing::Values(
        CheckCase{"BelowTheWorkZero", grid_job(-75, 0), zero_at(-70), std::nullopt,
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links run at Z-75 in machine coordinates.","recipe":-75.0})"
                  "\n" +
                      std::string(kBelowZero75)},
        CheckCase{"BelowTheProgramsTop", grid_job(-68, 5), zero_at(-70), std::nullopt,
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links run at Z-68 in machine coordinates.","recipe":-68.0})"
                  "\n"
                  R"({"depth":3.0,"kind":"linkBelowProgramTop","message":"The links between pieces run at Z-68 in machine coordinates, 3.000 mm below the highest point of the program (Z-65): the tool moves between pieces lower than the program itself goes.","programTop":-65.0,"recipe":-68.0})"
                  "\n"},
        CheckCase{"AboveTheProgramsTopRises", grid_job(-60, 5), zero_at(-70), std::nullopt,
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links rise to Z-60 in machine coordinates.","recipe":-60.0})"
                  "\n"},
        CheckCase{"WithinTheToleranceOfTheTop", grid_job(-65.005, 5), zero_at(-70), std::nullopt,
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links rise to Z-65.005 in machine coordinates.","recipe":-65.005})"
                  "\n"},
        CheckCase{"WithoutTheWorkOffsetNothingIsKnown", grid_job(-75, 0),
                  [] {
                      auto c = zero_at(-70);
                      // Without the offset neither the zero nor the top has a machine height, so
                      // no depth is reported and the text falls back to "rise", even at -75.
                      c.offset.reset();
                      return c;
                  }(),
                  std::nullopt,
                  R"({"kind":"linkZNotSet","message":"No safe height is set for this machine: the links rise to Z-75 in machine coordinates.","recipe":-75.0})"
                  "\n"},
        CheckCase{"NotHomedAndChangedRunBelowTheZero", grid_job(-75, 0),
                  [] {
                      auto c = zero_at(-70);
                      // A missing homing does not silence the depth warning; both are given, and
                      // the notHomed text says "run" as well. The setting of -5 turns linkZNotSet
                      // into linkZChanged.
                      c.homed = false;
                      c.link_z_setting = -5;
                      return c;
                  }(),
                  std::nullopt,
                  R"({"kind":"notHomed","message":"The machine has not homed since it was switched on: the links between pieces run at a machine height that means nothing yet."})"
                  "\n"
                  R"({"kind":"linkZChanged","message":"The links run at Z-75 in machine coordinates; the machine's setting is now Z-5.","recipe":-75.0,"setting":-5.0})"
                  "\n" +
                      std::string(kBelowZero75)}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A check made in alarm says so before anything else.
TEST(JobCheckAlarm, TheAlarmComesFirst) {
    // This offset also puts the job 5 mm past X, which gives the alarm another warning to come
    // before.
    auto context = homed_context({-5, -1, 0});
    context.alarm = true;
    EXPECT_EQ(texts(check_job(job_with({}, bounds(0, 10)), context, std::nullopt)),
              R"({"kind":"alarm","message":"The machine is in alarm: unlock it or home it before the job starts."})"
              "\n" +
                  kPositive5);
}

// The lines the analysis names as refused are warnings of their own, after the
// check's machine warnings and before the builder's.
TEST(JobCheckRefusedLines, EachListedLineThenTheOnesOnlyCounted) {
    auto j = job_with({}, std::nullopt, false);
    // The count is the total and the list may be shorter: 4 refused lines with 3 listed leave 1
    // more. Error 99 stands for a code without a description, so its message ends with the bare
    // number.
    j.source.analysis.refused_lines =
        job::RefusedLines{4, {job::RefusedLine{3, "G5 X3 Y3", 20}, job::RefusedLine{4, "G1 X10 Y10 Z", 2},
                              job::RefusedLine{9, "G1 X0 Y[#1", 99}}};
    job::Description d;
    job::Warning built;
    built.kind = "built";
    built.message = "m";
    d.warnings.push_back(built);
    j.description = d;
    EXPECT_EQ(texts(check_job(j, JobCheckContext{}, std::nullopt)),
              R"({"kind":"estimateUnavailable","message":"This job has no estimated time: its end time will not be shown."})"
              "\n"
              R"({"error":20,"kind":"refusedLine","line":3,"message":"The controller will refuse line 3 (G5 X3 Y3): a command or word it does not support (error:20).","text":"G5 X3 Y3"})"
              "\n"
              R"({"error":2,"kind":"refusedLine","line":4,"message":"The controller will refuse line 4 (G1 X10 Y10 Z): a word without a number, or a badly written number (error:2).","text":"G1 X10 Y10 Z"})"
              "\n"
              R"({"error":99,"kind":"refusedLine","line":9,"message":"The controller will refuse line 9 (G1 X0 Y[#1) with error:99.","text":"G1 X0 Y[#1"})"
              "\n"
              R"({"count":1,"kind":"moreRefusedLines","message":"The controller will refuse 1 more line of this program."})"
              "\n"
              R"({"kind":"built","message":"m"})"
              "\n");
    j.source.analysis.refused_lines->count = 5;
    // Five counted and three listed leave 2, which also switches the text to the plural. Index 4
    // follows the estimate warning at 0 and the listed lines at 1 to 3.
    EXPECT_EQ(check_job(j, JobCheckContext{}, std::nullopt).at(4).message,
              "The controller will refuse 2 more lines of this program.");
}

// The check quotes the code the connected firmware answers with: FluidNC
// refuses a letter no command of the line uses as unused words, where GRBL
// knows no such letter at all; a G code neither knows stays GRBL's.
TEST(JobCheckRefusedLines, QuoteTheConnectedFirmwaresOwnCode) {
    struct Case {
        CheckFirmware firmware;
        const char* text;
        std::uint64_t code;
    };
    // The same E word gives 20 on Grbl and 36 on FluidNC. Inside parentheses the E is part of a
    // comment, so the code stays 20, as it does for G5.
    const Case cases[] = {
        {CheckFirmware::Grbl, "G1 X10 E5", 20},   {CheckFirmware::FluidNC, "G1 X10 E5", 36},
        {CheckFirmware::FluidNC, "G1 X10 (E5) Y2", 20}, {CheckFirmware::FluidNC, "G5 X3 Y3", 20},
        {CheckFirmware::grblHAL, "G1 X10 Y10 Z", 2},
    };
    for (const auto& c : cases) {
        auto j = job_with({}, std::nullopt, false);
        // The analysis records 20 whatever the firmware, so a 36 in the warning can only come from
        // check_job looking at the line's text again. The case ending in a bare Z is set to 2
        // below, the code for a word without a number.
        j.source.analysis.refused_lines = job::RefusedLines{1, {job::RefusedLine{3, c.text, 20}}};
        if (std::string_view(c.text).ends_with(" Z")) j.source.analysis.refused_lines->lines[0].error = 2;
        JobCheckContext context;
        context.firmware = c.firmware;
        const auto warnings = check_job(j, context, std::nullopt);
        // Searched by kind, because the job has no estimate and that warning stands before the
        // refused line.
        const auto refused = std::ranges::find(warnings, std::string("refusedLine"), &job::Warning::kind);
        ASSERT_NE(refused, warnings.end()) << c.text;
        EXPECT_EQ(refused->extra.at("error").as_u64(), c.code) << c.text;
        EXPECT_TRUE(refused->message.ends_with("(error:" + std::to_string(c.code) + ").")) << refused->message;
    }
}

TEST(JobCheckDetail, NonFiniteOvershootIsNull) {
    // JSON has no infinity, so the number becomes null, but the warning itself must still be
    // given.
    auto j = job_with({}, bounds(0, std::numeric_limits<double>::infinity()));
    auto warnings = check_job(j, homed_context({0, 0, 0}), std::nullopt);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].extra.at("overshoot").is_null());
}

// The fingerprint covers the warnings as well as the revision and the checksum. Homing removes the
// notHomed warning of a grid job, so the same job at the same revision gets another fingerprint.
// Anything that compares fingerprints thus notices a changed machine state.
TEST(JobCheckFingerprint, StableForTheSameJobAndChangedByHomingForAGridJob) {
    auto j = job_with({grid_operation(-5)}, std::nullopt);
    JobCheckContext not_homed;
    not_homed.link_z_setting = -5;
    const auto first = check_fingerprint(j.revision, *j.product->checksum, check_job(j, not_homed, std::nullopt));
    const auto again = check_fingerprint(j.revision, *j.product->checksum, check_job(j, not_homed, std::nullopt));
    EXPECT_EQ(first, again);
    EXPECT_EQ(first.size(), 64u);
    JobCheckContext homed = not_homed;
    homed.homed = true;
    EXPECT_NE(check_fingerprint(j.revision, *j.product->checksum, check_job(j, homed, std::nullopt)), first);
    EXPECT_NE(check_fingerprint(j.revision + 1, *j.product->checksum, check_job(j, not_homed, std::nullopt)), first);
}

// The members are sorted by name and written without spaces. Another order or layout would change
// each fingerprint though the content is the same.
TEST(JobCheckFingerprint, IsTheHashOfTheSortedCompactDocument) {
    // sha256 of {"checksum":"c","revision":1,"warnings":[]}
    EXPECT_EQ(check_fingerprint(1, "c", {}), tessaline::testing::sha256_of(R"({"checksum":"c","revision":1,"warnings":[]})"));
}

TEST(JobCheckMaps, NamesTheRecipesMapsInOrderAndNoneForABadRecipe) {
    job::Recipe recipe;
    recipe.operations = {surface_operation(kMapA)};
    EXPECT_EQ(recipe_surface_maps(recipe), std::vector<std::string>{kMapA});
    // A map name must have the right form, as the 64 hex digits above do. A recipe with a bad one
    // gives an empty list instead of an error.
    recipe.operations = {surface_operation("not-a-name")};
    EXPECT_TRUE(recipe_surface_maps(recipe).empty());
}

TEST(JobCheckWarning, ADetailThatIsNoObjectGivesNoMembers) {
    // Only an object has members to copy into the warning, so a number adds nothing and still
    // yields a usable warning. A null detail likewise leaves the operation unset.
    EXPECT_TRUE(new_check_warning("k", "m", json::Value(5)).extra.empty());
    EXPECT_FALSE(new_check_warning("k", "m", json::Value()).operation);
}

}  // namespace
}  // namespace tessaline::history
