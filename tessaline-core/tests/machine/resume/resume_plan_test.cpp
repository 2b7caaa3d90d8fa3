/*
 * Checks how G-code lines become a resume state, how that state becomes a preamble, and how a plan
 * is hashed and written as JSON. Lines are split by resume_line_words and folded in order by
 * apply_resume_words into one ResumeState and a warning list; resume_preamble then turns the state
 * into the lines that restore it. The two parameterized suites are tables over these steps, and
 * the plain tests cover the plunge feed, the comment, the fingerprint and the JSON form.
 * Comparisons take whole states and whole line lists, so a field or line that a case leaves out is
 * checked too.
 */
#include "machine/resume/resume_plan.hpp"

#include "machine/resume/plunge_feed.hpp"

#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessaline::machine {
namespace {

using Warnings = std::vector<ResumeWarning>;

// What is left after folding a program: the final state and the warnings in the order they were
// raised.
struct Replay {
    ResumeState state;
    Warnings warnings;
};

// One state and one warning list run through all the lines, which is what lets modes, positions
// and the once-only warnings carry over from line to line. The plunge feed is not tracked here;
// the PlungeFeed test has its own loop for that.
Replay replay(const std::vector<std::string>& lines) {
    Replay r;
    for (const std::string& line : lines) apply_resume_words(resume_line_words(line), r.state, r.warnings);
    return r;
}

struct WordsCase {
    const char* name;
    std::vector<std::string> lines;
    // Edits a default ResumeState, so a field the lambda doesn't set is expected to keep its
    // initial value; an empty lambda means the lines leave no trace.
    std::function<void(ResumeState&)> expect;  // the changes from the initial state
    Warnings warnings;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's contents. It must stay in the namespace of WordsCase.
void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.name; }

class ResumeWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ResumeWords, ChangeTheStateAndWarnings) {
    const WordsCase& c = GetParam();
    ResumeState expected;
    c.expect(expected);
    const Replay got = replay(c.lines);
    EXPECT_EQ(got.state, expected);
    EXPECT_EQ(got.warnings, c.warnings);
}

// The trailing lambda puts each case's name into the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ResumeWords,
    ::testing::Values(
        WordsCase{"RouterStart",
                  {"G21 G90", "G0 Z5", "G0 X10 Y20", "M3 S12000", "G1 Z-1 F300"},
                  [](ResumeState& s) {
                      // G21 and G90 are the initial modes and so need no edit here. Z is -1, not
                      // 5, because the last line's Z replaces the earlier one.
                      s.spindle = SpindleState::Cw;
                      s.spindle_speed = 12000;
                      s.feed = 300;
                      s.x = 10;
                      s.y = 20;
                      s.z = -1;
                  },
                  {}},
        WordsCase{"RelativeFromUnknownStaysUnknown",
                  {"G91", "X1", "X1"},
                  [](ResumeState& s) { s.relative = true; },
                  {}},
        WordsCase{"RelativeFromKnownAdds",
                  {"G0 X1 Y1", "G91 X2 Y-0.5", "G90 Y4"},
                  [](ResumeState& s) {
                      // X is 1 + 2 = 3 by the relative move. Y goes from 1 to 0.5, then G90 makes
                      // Y4 absolute and replaces it; G90 also clears the relative flag, so the
                      // expected state doesn't set it.
                      s.x = 3;
                      s.y = 4;
                  },
                  {}},
        WordsCase{"CoordinateCommandMovesNothingAndWarnsOnce",
                  {"G0 X5 Y6", "G92 X0 Y0", "G92 X1", "G10 L20 P1 Z0", "g53 g0 z-2"},
                  [](ResumeState& s) {
                      // The axis words on the G92, G10 and G53 lines must not reach the position:
                      // Z stays unknown although G10 and G53 carry one. The second G92 adds no
                      // warning, and lower-case words count like upper-case ones.
                      s.x = 5;
                      s.y = 6;
                  },
                  {ResumeWarning::coordinate_command("G92"), ResumeWarning::coordinate_command("G10"),
                   ResumeWarning::coordinate_command("G53")}},
        WordsCase{"HomeReturnsWarn",
                  {"G28 G91 Z0", "G30", "G28.1", "G92.1"},
                  [](ResumeState& s) { s.relative = true; },
                  {ResumeWarning::coordinate_command("G28"), ResumeWarning::coordinate_command("G30")}},
        WordsCase{"ToolChangeWithTheToolOnTheLine", {"T2 M6"}, [](ResumeState& s) { s.tool = 2; },
                  {ResumeWarning::tool_change(2)}},
        WordsCase{"ToolChangeWithoutAToolWarnsNothing", {"M6", "M06"}, [](ResumeState&) {}, {}},
        WordsCase{"ATAfterTheM6ComesTooLate", {"M6 T4"}, [](ResumeState& s) { s.tool = 4; }, {}},
        WordsCase{"SameToolChangeWarnsOnce",
                  {"T1 M6", "T1 M6", "T3", "M6"},
                  [](ResumeState& s) { s.tool = 3; },
                  {ResumeWarning::tool_change(1), ResumeWarning::tool_change(3)}},
        WordsCase{"ToolNumbersTruncateAndSaturate",
                  {"T-3.7", "T99999999999999999999"},
                  [](ResumeState& s) { s.tool = 9223372036854775807; },
                  {}},
        WordsCase{"CoolantAndSpindleCodes",
                  {"M7 M8", "M9", "M8", "M03", "M3.5", "M4", "M5 M4"},
                  [](ResumeState& s) {
                      // M9 clears the mist and flood of the first line, and M8 then sets flood
                      // again, so mist stays false. Words on one line act from left to right: M5
                      // M4 ends counterclockwise, not stopped.
                      s.flood = true;
                      s.spindle = SpindleState::Ccw;
                  },
                  {}},
        WordsCase{"MistAndFloodClearTogether", {"M7", "M8", "M9"}, [](ResumeState&) {}, {}},
        WordsCase{"ModesAsWritten",
                  {"G20 G18 G93", "G59.1", "G55", "G19 G59.3"},
                  [](ResumeState& s) {
                      s.inches = true;
                      s.inverse_time = true;
                      // The later plane word replaces G18. G59.3 comes after G55 yet doesn't
                      // replace it, so the state keeps the last work offset it recognizes.
                      s.plane = "G19";
                      s.wcs = "G55";
                  },
                  {}},
        WordsCase{"ModesCleared",
                  {"G20 G91 G93", "G21 G90 G94 G17"},
                  [](ResumeState&) {},
                  {}},
        WordsCase{"CommentsAndBadNumbersAreNoWords",
                  {"G0 X5 (X9) ; Y7", "X-1.5-2 Y2", "%msg X8"},
                  [](ResumeState& s) {
                      // X9 in parentheses, Y7 after the semicolon and X8 on the percent line are
                      // all skipped. X-1.5-2 is no number, so the word is dropped and X stays 5,
                      // while Y2 on the same line still counts.
                      s.x = 5;
                      s.y = 2;
                  },
                  {}},
        WordsCase{"MotionAndDwellChangeNothing", {"G1 G4 P2 G2 G3", "G38.2 Z-5 F10"},
                  [](ResumeState& s) {
                      // A probe's Z and F are recorded like those of an ordinary move. The P of
                      // the dwell leaves nothing in the state.
                      s.z = -5;
                      s.feed = 10;
                  },
                  {}}),
    [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

struct PreambleCase {
    const char* name;
    std::vector<std::string> lines;  // the program before the resume line
    // When false, program_safe_z is ignored even if it holds a height: MachineSafeHeightInInches
    // passes 5 and expects no G0 Z5.
    bool use_program_safe_z;
    double program_safe_z;
    ResumeOptions options;
    std::vector<std::string> preamble;  // after the comment
};

void PrintTo(const PreambleCase& c, std::ostream* out) { *out << c.name; }

class ResumePreamble : public ::testing::TestWithParam<PreambleCase> {};

// The 6 is the resume line and shows up in the comment. No plunge feed is passed, so a plunge
// falls back to the state's feed, or to F100 in millimetres and F4 in inches when there is none.
// The first assertion guards front() and erase() against an empty list.
TEST_P(ResumePreamble, RestoresTheState) {
    const PreambleCase& c = GetParam();
    auto got = resume_preamble(replay(c.lines).state, c.use_program_safe_z, c.program_safe_z, 6, c.options);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "(Tessaline: resume from line 6)");
    got.erase(got.begin());
    EXPECT_EQ(got, c.preamble);
}

// Both programs end at X10 Y20 Z-1 with S12000 and F300. They differ only in the unit word, which
// isolates the unit switch around a machine height.
const std::vector<std::string> kRouter = {"G21 G90", "G0 Z5", "G0 X10 Y20", "M3 S12000", "G1 Z-1 F300"};
const std::vector<std::string> kRouterInches = {"G20 G90", "G0 Z5", "G0 X10 Y20", "M3 S12000", "G1 Z-1 F300"};

// The order is part of the contract. G94 and G90 come first so that the restoring moves are read
// as absolute and per minute; G91 or G93 follows only at the end. The tool rises before it travels
// in XY, and the spindle starts before the plunge. A machine height is in millimetres, so an inch
// program gets G21 before it and G20 after it. There is no plunge when Z is unknown or above the
// safe height, as with Z7 over 5, and an inverse-time F2.5 is not restored.
INSTANTIATE_TEST_SUITE_P(
    States, ResumePreamble,
    ::testing::Values(
        PreambleCase{"ProgramSafeHeight", kRouter, true, 5, {},
                     {"G21", "G17", "G94", "G90", "G0 Z5", "G0 X10 Y20", "S12000 M3", "G1 Z-1 F300", "F300"}},
        PreambleCase{"MachineSafeHeightInInches", kRouterInches, false, 5, {.machine_safe_z = 40},
                     {"G20", "G17", "G94", "G90", "G21", "G53 G0 Z40", "G20", "G0 X10 Y20", "S12000 M3",
                      "G1 Z-1 F300", "F300"}},
        PreambleCase{"MachineSafeHeightInMillimetres", kRouter, false, 0, {.machine_safe_z = -2.25},
                     {"G21", "G17", "G94", "G90", "G53 G0 Z-2.25", "G0 X10 Y20", "S12000 M3", "G1 Z-1 F300",
                      "F300"}},
        PreambleCase{"SpindleWithoutSpeedAndNoDwell", {"M3"}, false, 0, {.spindle_dwell = 0},
                     {"G21", "G17", "G94", "G90", "M3"}},
        PreambleCase{"DwellAfterTheSpindle", {"M4 S1000.123456"}, false, 0, {.spindle_dwell = 1.5},
                     {"G21", "G17", "G94", "G90", "S1000.1235 M4", "G4 P1.5"}},
        PreambleCase{"NoDwellWithTheSpindleOff", {"S1000"}, false, 0, {.spindle_dwell = 2},
                     {"G21", "G17", "G94", "G90"}},
        PreambleCase{"UnknownZNoPlunge", {"G0 X1 Y2", "F200"}, true, 5, {},
                     {"G21", "G17", "G94", "G90", "G0 Z5", "G0 X1 Y2", "F200"}},
        PreambleCase{"StartAboveTheSafeHeightNoPlunge", {"G0 X1 Y2 Z7", "F200"}, true, 5, {},
                     {"G21", "G17", "G94", "G90", "G0 Z5", "G0 X1 Y2", "F200"}},
        PreambleCase{"PlungeFeedDefaultsInMillimetres", {"G0 X1 Y2 Z1"}, true, 5, {},
                     {"G21", "G17", "G94", "G90", "G0 Z5", "G0 X1 Y2", "G1 Z1 F100"}},
        PreambleCase{"PlungeFeedDefaultsInInches", {"G20", "G0 Z0.1"}, false, 0, {.machine_safe_z = 10},
                     {"G20", "G17", "G94", "G90", "G21", "G53 G0 Z10", "G20", "G1 Z0.1 F4"}},
        PreambleCase{"InverseTimeEndsWithG93", {"G93 G1 X1 Y1 F2.5"}, false, 0, {},
                     {"G21", "G17", "G94", "G90", "G0 X1 Y1", "G93"}},
        PreambleCase{"EverythingElse", {"G18 G56", "M7 M8", "G91 G0 X1"}, false, 0, {},
                     {"G21", "G18", "G94", "G90", "G56", "M7", "M8", "G91"}}),
    [](const ::testing::TestParamInfo<PreambleCase>& info) { return std::string(info.param.name); });

// A program plunges slower than it cuts: the preamble's plunge takes the
// feed of the last move that went down at a feed, never a rapid's, a
// probe's or the last XY feed.
TEST(PlungeFeed, IsTheFeedOfTheLastDownwardFeedMove) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<double> feed;  // in the units of the state after the lines
    };
    // The feed and the G1 may both come from earlier lines: in the modal case Z-2 alone goes down
    // at F400. A helix counts because its Z drops from 0 to -1. The unit case plunges at 254
    // mm/min and ends in inches, so it expects 254 / 25.4 = 10.
    const std::vector<Case> cases{
        {"a plunge then a faster cut", {"G21 G90", "G0 Z5", "G1 Z-1 F300", "G1 X20 F2000"}, 300},
        {"the last of two plunges", {"G0 Z5", "G1 Z-1 F300", "G0 Z5", "G1 Z-2 F150", "G1 X1 F900"}, 150},
        {"modal G1 from an earlier line", {"G0 Z2", "G1 X1 F400", "Z-2", "X5 F1500"}, 400},
        {"relative moves down", {"G91", "G1 Z-0.5 F150", "G1 X1 F900"}, 150},
        {"a helix ramping down", {"G0 X10 Y0 Z0", "G3 X10 Y0 Z-1 I-10 J0 F250", "G1 X0 F1000"}, 250},
        {"in the state's units", {"G21", "G0 Z5", "G1 Z-1 F254", "G20", "G1 X1 F80"}, 10},
        {"a rapid down is none", {"G0 Z5", "G1 X1 F500", "G0 Z-1", "G1 X2 F2000"}, std::nullopt},
        {"a feed move up is none", {"G0 Z-1", "G1 Z5 F700", "G1 X1 F2000"}, std::nullopt},
        {"a probe is none", {"G0 Z5", "G38.2 Z-10 F50", "G1 X1 F900"}, std::nullopt},
        {"an inverse-time move is none", {"G0 Z5", "G93 G1 Z-1 F2"}, std::nullopt},
        {"an offset's Z is none", {"G0 Z5", "G1 X1 F300", "G92 Z-10"}, std::nullopt},
        {"a Z down from an unknown height is none", {"G1 Z-1 F300"}, std::nullopt},
    };
    for (const auto& c : cases) {
        ResumeState state;
        Warnings warnings;
        // Lives across all lines of a case, since a bare Z word depends on the motion word of an
        // earlier line.
        PlungeFeed plunge;
        for (const std::string& line : c.lines) {
            const auto words = resume_line_words(line);
            // Must be taken before apply_resume_words overwrites state.z; read afterwards, the
            // heights would be equal and no move would look like a descent.
            const auto z_before = state.z;
            apply_resume_words(words, state, warnings);
            note_plunge_feed(words, z_before, state, plunge);
        }
        const auto feed = plunge_feed_in(plunge, state);
        // Stops the test on a mismatch, so the dereference of c.feed below only happens when both
        // sides hold a value.
        ASSERT_EQ(feed.has_value(), c.feed.has_value()) << c.name;
        // The unit conversion can round, hence the tolerance instead of equality.
        if (feed) EXPECT_NEAR(*feed, *c.feed, 1e-9) << c.name;
    }
}

// The last argument, 300, is used for the plunge line alone. The state's own feed is 2000 by then
// and is restored after the plunge, so the program continues at its cutting speed.
TEST(PlungeFeed, ThePreamblePlungesAtItAndThenCutsAtTheLastFeed) {
    const auto state = replay({"G21 G90", "G0 Z5", "G0 X10 Y20", "G1 Z-1 F300", "G1 X20 F2000"}).state;
    EXPECT_EQ(resume_preamble(state, true, 5, 6, {}, 300),
              (std::vector<std::string>{"(Tessaline: resume from line 6)", "G21", "G17", "G94", "G90", "G0 Z5",
                                        "G0 X20 Y20", "G1 Z-1 F300", "F2000"}));
}

TEST(ResumePreambleComment, NamesThePieceWhenTheJobHasMany) {
    const ResumeOptions options{.many_pieces = true, .piece = 2, .source_line = 102};
    EXPECT_EQ(resume_preamble(ResumeState{}, false, 0, 12, options).front(), "(Tessaline: resume piece 2, line 102)");
}

// The goldens are Node's crypto over the texts the fingerprint covers.
constexpr std::string_view kProgramId = "a07f12f4d50a8956307fcc173e61f0d0f6ad3c5d3e8c7e5404fff426d3043bbc";

// The first two digests differ only in the job's number, 3 against 4, so the same plan for a
// changed job must not match. resume_planning_test.cpp expects the digests of job-1, 3 for plans
// it builds from files; a change to the hashed text has to be carried into both.
TEST(ResumeFingerprint, CoversProgramLineDwellJobAndPreamble) {
    ResumePlan plan;
    plan.line = 6;
    plan.preamble = {"(Tessaline: resume from line 6)", "G21", "G17", "G94", "G90", "G0 Z5", "G0 X10 Y20",
                     "S12000 M3", "G1 Z-1 F300", "F300"};
    const ResumeOptions options{};
    EXPECT_EQ(resume_fingerprint(kProgramId, plan, options, {"job-1", 3}),
              "678d6a40f5c2d8bcd55683950dc3e720d32e817d0cf72b4de6736da7f4ddeeaf");
    EXPECT_EQ(resume_fingerprint(kProgramId, plan, options, {"job-1", 4}),
              "19e07fb1eb529b88dc30947869f3dfcef7a8f87680b6003c0689b38758624395");

    ResumePlan piece;
    piece.line = 12;
    piece.preamble = {"(Tessaline: resume piece 2, line 102)", "G21", "G17", "G94", "G90", "G0 Z5", "G0 X10 Y20",
                      "S12000 M3", "G4 P1.5", "G1 Z-1 F300", "F300"};
    // The dwell is given in the options and also stands in the preamble as G4 P1.5; the two have
    // to agree with what the planner would produce.
    const ResumeOptions dwell{.spindle_dwell = 1.5, .many_pieces = true, .piece = 2, .source_line = 102};
    EXPECT_EQ(resume_fingerprint(kProgramId, piece, dwell, {"job-1", 3}),
              "e4c21162d0bade863cb657ed5c409d1692bc5bb6f523d1e2dfb5312f35852a2a");
}

TEST(PlanResume, JsonForm) {
    ResumePlan plan;
    plan.line = 6;
    // Set but expected nowhere in the JSON: the send index stays internal to the program.
    plan.send_index = 6;
    plan.line_count = 7;
    plan.state = replay(kRouter).state;
    plan.state.wcs = "G54";
    plan.state.tool = -3;
    plan.state.x = 10.5;
    // Whole values such as 5 and 300 are written without a fraction, but from 2^53 on the number
    // keeps its .0 form.
    plan.state.y = 9007199254740992.0;  // 2^53: no longer an exact integer
    plan.safe_z = 5;
    plan.preamble = {"G21", "F300"};
    // One warning of each kind, because each has its own shape: toolChange carries a tool,
    // coordinateCommand a command, and positionUnknown just its message.
    plan.warnings = {ResumeWarning::tool_change(2), ResumeWarning::coordinate_command("G92"),
                     ResumeWarning::position_unknown()};
    EXPECT_EQ(json::write_value(plan_resume(plan, "ab12")),
              R"({"fingerprint":"ab12","line":6,"lineCount":7,"preamble":["G21","F300"],"safeZ":5,)"
              R"("state":{"distance":"absolute","feed":300,"feedMode":"unitsPerMinute","flood":false,)"
              R"("mist":false,"plane":"G17","spindle":"cw","spindleSpeed":12000,"tool":-3,"units":"mm",)"
              R"("wcs":"G54","x":10.5,"y":9007199254740992.0,"z":-1},"version":2,"warnings":[)"
              R"({"kind":"toolChange","message":"A tool change happens before this line: make sure tool T2 is in )"
              R"(the spindle.","tool":2},)"
              R"({"command":"G92","kind":"coordinateCommand","message":"G92 appears before this line; the )"
              R"(restored position may not match the machine."},)"
              R"({"kind":"positionUnknown","message":"No X/Y position before this line: the tool won't be moved )"
              R"(over the start point."}]})");
}

// Takes the other side of each mode from the test above and leaves the optional fields unset.
// Those are written as null rather than left out, so a reader finds the same keys in every state.
TEST(PlanResume, AbsentAndNonFiniteNumbersAreNull) {
    ResumePlan plan;
    plan.state.inches = true;
    plan.state.relative = true;
    plan.state.inverse_time = true;
    plan.state.spindle = SpindleState::Ccw;
    // JSON has no infinity, so it becomes null, just like the unset Y.
    plan.state.x = std::numeric_limits<double>::infinity();
    // Negative zero must lose its sign and come out as 0.
    plan.state.z = -0.0;
    const json::Value value = plan_resume(plan, "");
    EXPECT_EQ(json::write_value(*value.find("state")),
              R"({"distance":"relative","feed":null,"feedMode":"inverseTime","flood":false,"mist":false,)"
              R"("plane":"G17","spindle":"ccw","spindleSpeed":null,"tool":null,"units":"in","wcs":null,)"
              R"("x":null,"y":null,"z":0})");
    EXPECT_EQ(json::write_value(*value.find("safeZ")), "null");
    EXPECT_EQ(json::write_value(*value.find("warnings")), "[]");
}

}  // namespace
}  // namespace tessaline::machine
