/*
 * Runs read_run_provenance on whole queries and checks the plan or the failure it returns. A query
 * names a stored program and, optionally, a provenance file whose rows map a piece and its source
 * line to a program line. The fixture writes both files to a temporary directory, each test then
 * sets the line, piece or options, and the last test feeds the same texts through in-memory
 * readers. match_provenance_row is also tested alone for its arithmetic at the top of the 64-bit
 * range.
 */
#include "machine/resume/resume_planning.hpp"

#include "tessaline/testing/byte_streams.hpp"
#include "tessaline/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace tessaline::machine {
namespace {

using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// Handed to the planner as it is, whatever text the test writes, so the expected fingerprints
// depend on this value and not on a hash of the file.
constexpr std::string_view kPlannedProgramId = "a07f12f4d50a8956307fcc173e61f0d0f6ad3c5d3e8c7e5404fff426d3043bbc";
// The largest line number; adding one to it wraps to zero, which the row arithmetic has to detect.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const std::string kRouterText = "G21 G90\nG0 Z5\nG0 X10 Y20\nM3 S12000\nG1 Z-1 F300\nG1 X20\nG1 Y30\n";

class ResumePlanningTest : public ::testing::Test {
protected:
    // Writes the program, and a provenance file only when runs is given, then leaves line, piece
    // and options at their defaults. The file names are fixed, so a second call in the same test
    // overwrites the files of the first. The job is the one the expected fingerprints were made
    // with.
    ResumeQuery query(std::string_view program, std::optional<std::string_view> runs = std::nullopt) {
        ResumeQuery q;
        q.program = StoredProgram{dir_ / "program.gcode", std::string(kPlannedProgramId)};
        write_file(q.program.path, program);
        // Tests for presence, not for content: an empty string still creates an empty provenance
        // file, which one of the fault cases relies on.
        if (runs) {
            q.provenance = dir_ / "program.runs.json";
            write_file(*q.provenance, *runs);
        }
        q.job = JobIdentity{"job-1", 3};
        return q;
    }

    TempDir dir_;
};

TEST_F(ResumePlanningTest, RouterProgramFromLineSix) {
    ResumeQuery q = query(kRouterText);
    q.line = 6;
    const ResumeOutcome plan = read_run_provenance(q);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->line, 6u);
    EXPECT_EQ(plan->send_index, 6u);
    EXPECT_EQ(plan->line_count, 7u);
    EXPECT_EQ(plan->safe_z, 5.0);
    EXPECT_EQ(plan->preamble,
              (std::vector<std::string>{"(Tessaline: resume from line 6)", "G21", "G17", "G94", "G90", "G0 Z5",
                                        "G0 X10 Y20", "S12000 M3", "G1 Z-1 F300", "F300"}));
    EXPECT_TRUE(plan->warnings.empty());
    EXPECT_EQ(plan->state.z, -1.0);
    // Node's crypto over the fingerprint text of this plan.
    EXPECT_EQ(plan->fingerprint, "678d6a40f5c2d8bcd55683950dc3e720d32e817d0cf72b4de6736da7f4ddeeaf");
}

TEST_F(ResumePlanningTest, ThePlungeTakesTheFeedOfTheProgramsLastPlungeBeforeTheLine) {
    ResumeQuery q = query("G21 G90\nG0 Z5\nG0 X10 Y20\nM3 S12000\nG1 Z-1 F300\nG1 X20 F2000\nG1 Y30\n"
                          "G0 Z5\nG0 X0 Y0\nG1 Z-2 F120\nG1 X5 F1800\n");
    for (const auto& [line, plunge, cut] : std::vector<std::tuple<std::uint64_t, std::string, std::string>>{
             {7, "G1 Z-1 F300", "F2000"}, {11, "G1 Z-2 F120", "F120"}}) {
        q.line = line;
        const ResumeOutcome plan = read_run_provenance(q);
        ASSERT_TRUE(plan) << line;
        const auto& preamble = plan->preamble;
        // Keeps size() - 2 below from wrapping around on a short preamble.
        ASSERT_GE(preamble.size(), 2u);
        EXPECT_EQ(preamble[preamble.size() - 2], plunge) << line;
        EXPECT_EQ(preamble.back(), cut) << line;
    }
}

TEST_F(ResumePlanningTest, AMachineSafeHeightReplacesTheProgramOne) {
    std::string inches = kRouterText;
    // Swaps the leading G21 for G20, so the rest of the program reads as inches while the machine
    // height stays in millimetres.
    inches.replace(0, 3, "G20");
    ResumeQuery q = query(inches);
    q.line = 6;
    q.machine_safe_z = 40;
    const ResumeOutcome plan = read_run_provenance(q);
    ASSERT_TRUE(plan);
    // The program does rise to Z5, but a machine height takes its place and the plan then reports
    // no program height.
    EXPECT_EQ(plan->safe_z, std::nullopt);
    EXPECT_EQ(plan->preamble,
              (std::vector<std::string>{"(Tessaline: resume from line 6)", "G20", "G17", "G94", "G90", "G21",
                                        "G53 G0 Z40", "G20", "G0 X10 Y20", "S12000 M3", "G1 Z-1 F300", "F300"}));
}

TEST_F(ResumePlanningTest, WithoutALineThePlanStartsAtTheTop) {
    const ResumeOutcome flat = read_run_provenance(query("G0 X1 Y1\nG1 X2 F100\n"));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->line, 1u);
    EXPECT_EQ(flat->send_index, 1u);
    EXPECT_EQ(flat->state, ResumeState{});
    EXPECT_EQ(flat->warnings, std::vector{ResumeWarning::position_unknown()});
    EXPECT_EQ(flat->safe_z, std::nullopt);
    EXPECT_EQ(flat->preamble,
              (std::vector<std::string>{"(Tessaline: resume from line 1)", "G21", "G17", "G94", "G90"}));

    const ResumeOutcome lifted = read_run_provenance(query("G0 X1 Y1\nG0 Z3\nG1 Z-1 F100\n"));
    ASSERT_TRUE(lifted);
    EXPECT_EQ(lifted->safe_z, 3.0);
    EXPECT_EQ(lifted->preamble.back(), "G0 Z3");
}

TEST_F(ResumePlanningTest, TheSafeHeightIsTheHighestZOfTheWholeProgram) {
    ResumeQuery q = query("G0 X0 Y0 Z2\nG1 Z-1 F100\nG1 X5\nG0 Z12.5\nG0 Z1\n");
    q.line = 3;
    const ResumeOutcome plan = read_run_provenance(q);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->safe_z, 12.5);
    EXPECT_EQ(plan->preamble, (std::vector<std::string>{"(Tessaline: resume from line 3)", "G21", "G17", "G94", "G90",
                                                        "G0 Z12.5", "G0 X0 Y0", "G1 Z-1 F100", "F100"}));
}

TEST_F(ResumePlanningTest, LinesOutsideTheProgram) {
    struct Case {
        std::string program;
        std::uint64_t line;
        // The number of lines the failure reports back, not the line asked for.
        std::uint64_t count;
    };
    const Case cases[] = {
        {"G0 X1\nG0 X2\nG0 X3\n", 0, 3},
        {"G0 X1\nG0 X2\nG0 X3\n", 4, 3},
        {"G0 X1\nG0 X2\nG0 X3", 4, 3},
        {"G0 X1\r\nG0 X2\r\nG0 X3\r\n", 4, 3},
        {"G0 X1\rG0 X2\rG0 X3\r", 4, 3},
        {"", 1, 1},
    };
    for (const Case& c : cases) {
        ResumeQuery q = query(c.program);
        q.line = c.line;
        const ResumeOutcome plan = read_run_provenance(q);
        ASSERT_FALSE(plan) << c.program;
        EXPECT_EQ(plan.error(), ResumeFailure{LineOutOfRange{c.count}}) << c.program;
    }
}

TEST_F(ResumePlanningTest, LineEndingsCountAlike) {
    for (const std::string program : {"G0 X1 Y1\nG0 X2\n\nG0 X3", "G0 X1 Y1\r\nG0 X2\r\n\r\nG0 X3",
                                      "G0 X1 Y1\rG0 X2\r\rG0 X3", "G0 X1 Y1\r\nG0 X2\r\r\nG0 X3\n"}) {
        ResumeQuery q = query(program);
        q.line = 4;
        const ResumeOutcome plan = read_run_provenance(q);
        ASSERT_TRUE(plan) << program;
        EXPECT_EQ(plan->line_count, 4u);
        EXPECT_EQ(plan->send_index, 3u);  // the blank third line is not sent
        EXPECT_EQ(plan->state.x, 2.0);
    }
}

// Without provenance there is nothing to look piece 2 up in, so the query fails instead of falling
// back to the top of the program.
TEST_F(ResumePlanningTest, AProgramWithoutProvenanceHasOnlyPieceOne) {
    ResumeQuery q = query(kRouterText);
    q.piece = 2;
    EXPECT_EQ(read_run_provenance(q).error(), ResumeFailure{NoPieceOrLine{}});
}

// A product whose piece 2 starts at line 10 with its source line 100.
const std::string kProduct =
    "G21 G90\nG0 Z5\nG0 X10 Y20\nM3 S12000\nG1 Z-1 F300\n\n(piece 2)\n  \nG4 P0.1\nG0 X10 Y20\nG1 Z-1\n"
    "G1 X30\nG1 X40\nG0 Z5\n";

// Puts the header on its own line and leaves the line breaks of the rows to the caller. The rows
// must end with a newline so that the closing bracket stands on a line of its own.
std::string runs_file(std::string_view rows) { return "{\"version\":1,\"runs\":[\n" + std::string(rows) + "]}\n"; }

TEST_F(ResumePlanningTest, ThePieceAndLineComeFromTheProvenance) {
    ResumeQuery q = query(kProduct, runs_file("[1,9,1,1,1],\n[10,5,2,100,1]\n"));
    q.piece = 2;
    q.line = 102;
    // More than one piece makes the comment name the piece and source line instead of the program
    // line.
    q.piece_count = 2;
    q.spindle_dwell = 1.5;
    const ResumeOutcome plan = read_run_provenance(q);
    ASSERT_TRUE(plan) << std::get<Unreadable>(plan.error()).message;
    EXPECT_EQ(plan->line, 12u);
    EXPECT_EQ(plan->send_index, 10u);
    EXPECT_EQ(plan->line_count, 14u);
    EXPECT_EQ(plan->preamble,
              (std::vector<std::string>{"(Tessaline: resume piece 2, line 102)", "G21", "G17", "G94", "G90", "G0 Z5",
                                        "G0 X10 Y20", "S12000 M3", "G4 P1.5", "G1 Z-1 F300", "F300"}));
    EXPECT_EQ(plan->fingerprint, "e4c21162d0bade863cb657ed5c409d1692bc5bb6f523d1e2dfb5312f35852a2a");
}

TEST_F(ResumePlanningTest, ProvenanceRowsChooseTheLine) {
    struct Case {
        const char* rows;
        std::uint64_t piece;
        std::optional<std::uint64_t> line;
        std::optional<std::uint64_t> program_line;  // none: NoPieceOrLine
    };
    // Five lines from 100 in steps of 1 cover 100 to 104, so 99 and 105 miss. Without a line the
    // row's first line is taken. With step 0 all its lines share one source line and the first
    // wins. A count of 0 matches nothing and the search goes on. A row after the closing bracket
    // is ignored, while spaces, a plus sign and a sixth number are accepted.
    const Case cases[] = {
        {"[10,5,2,100,1]", 2, 102, 12},
        {"[10,5,2,100,1]", 2, 104, 14},
        {"[10,5,2,100,1]", 2, 105, std::nullopt},
        {"[10,5,2,100,1]", 2, 99, std::nullopt},
        {"[10,5,2,100,1]", 2, std::nullopt, 10},
        {"[10,5,2,100,0]", 2, 100, 10},
        {"[10,5,2,100,0]", 2, 101, std::nullopt},
        {"[3,0,1,1,1],\n[5,2,1,1,1]", 1, 1, 5},
        {"[1,9,1,1,1],\n[10,5,2,100,1]", 3, std::nullopt, std::nullopt},
        {"[1,9,1,1,1],\n[10,5,2,100,1]\n]}\n[1,1,3,1,1]", 3, 1, std::nullopt},
        {"[1,9,1,1,1],\n[10,5,2,100,1]", 1, 4, 4},
        {"[ +1 , 9,1, 1,1, 77 ],", 1, 2, 2},
        // Rows that would overflow match nothing; the next row still can.
        {"[18446744073709551615,5,1,1,1],\n[2,3,1,1,1]", 1, 3, 4},
        {"[1,18446744073709551615,1,1,2],\n[6,1,1,1,0]", 1, 1, 6},
    };
    for (const Case& c : cases) {
        ResumeQuery q = query(kProduct, runs_file(std::string(c.rows) + "\n"));
        q.piece = c.piece;
        q.line = c.line;
        const ResumeOutcome plan = read_run_provenance(q);
        if (c.program_line) {
            ASSERT_TRUE(plan) << c.rows;
            EXPECT_EQ(plan->line, *c.program_line) << c.rows;
        } else {
            ASSERT_FALSE(plan) << c.rows;
            EXPECT_EQ(plan.error(), ResumeFailure{NoPieceOrLine{}}) << c.rows;
        }
    }
}

TEST(MatchProvenanceRow, CheckedArithmetic) {
    struct Case {
        job::ProvenanceRun row;
        std::optional<std::uint64_t> line;
        std::optional<ResumeTarget> target;
    };
    const Case cases[] = {
        {{kMax, 1, 1, 7, 1}, 7, ResumeTarget{kMax, 7}},
        {{kMax, 1, 1, 7, 1}, std::nullopt, ResumeTarget{kMax, 7}},
        {{kMax, 2, 1, 7, 1}, 7, std::nullopt},               // the product lines wrap
        {{kMax - 4, 5, 1, 1, 1}, 5, ResumeTarget{kMax, 5}},
        {{1, kMax, 1, 1, 2}, 1, std::nullopt},               // (count - 1) x step wraps
        {{1, 3, 1, kMax - 1, 1}, kMax - 1, std::nullopt},    // the last source line wraps
        {{1, 2, 1, kMax - 1, 1}, kMax, ResumeTarget{2, kMax}},
        {{1, kMax, 1, 0, 0}, 0, ResumeTarget{1, 0}},
        {{4, 0, 1, 1, 1}, std::nullopt, std::nullopt},
        {{4, 2, kMax, 1, 1}, 1, std::nullopt},               // another piece
    };
    for (const Case& c : cases) {
        // Asks for the row's own piece, except that the row with piece kMax is asked for piece 1
        // to force a mismatch.
        EXPECT_EQ(match_provenance_row(c.row, c.row.piece == kMax ? 1 : c.row.piece, c.line), c.target)
            << c.row.first << "," << c.row.count << "," << c.row.source_line << "," << c.row.step;
    }
    EXPECT_EQ(match_provenance_row({4, 2, kMax, 1, 1}, kMax, 2), (ResumeTarget{5, 2}));
}

TEST_F(ResumePlanningTest, ProvenanceFaultsAreUnreadable) {
    struct Case {
        std::string runs;
        std::string message;  // empty: read
    };
    // An older version 0 and CR LF endings are read; a newer version, a missing header, a word
    // that is no number, a row of four and a value of 2^64 are not. The message quotes the row
    // without its trailing comma.
    const Case cases[] = {
        {"{\"version\":2,\"runs\":[\n[1,14,1,1,1]\n]}\n", "Cannot read the program: provenance version 2, newer than 1"},
        {"{\"ver\":1}\n", "Cannot read the program: not a provenance file"},
        {"", "Cannot read the program: not a provenance file"},
        {"{\"version\":0,\"runs\":[\n[1,14,1,1,1]\n]}\n", ""},
        {"{\"version\":1,\"runs\":[\r\n[1,14,1,1,1]\r\n]}\r\n", ""},
        {"{\"version\":1,\"runs\":[\n[1,2,x,4,5]\n]}\n", "Cannot read the program: not a run: [1,2,x,4,5]"},
        {"{\"version\":1,\"runs\":[\n[1,2,1,4],\n]}\n", "Cannot read the program: not a run: [1,2,1,4]"},
        {"{\"version\":1,\"runs\":[\n[1,18446744073709551616,1,1,1]\n]}\n",
         "Cannot read the program: not a run: [1,18446744073709551616,1,1,1]"},
    };
    for (const Case& c : cases) {
        ResumeQuery q = query(kProduct, c.runs);
        q.line = 3;
        const ResumeOutcome plan = read_run_provenance(q);
        if (c.message.empty()) {
            ASSERT_TRUE(plan) << c.runs;
            EXPECT_EQ(plan->line, 3u);
        } else {
            ASSERT_FALSE(plan) << c.runs;
            EXPECT_EQ(plan.error(), ResumeFailure{Unreadable{c.message}}) << c.runs;
        }
    }
    // The provenance is read only up to the matching row.
    ResumeQuery early = query(kProduct, "{\"version\":1,\"runs\":[\n[1,14,1,1,1],\n[1,2,x,4,5]\n");
    early.line = 3;
    EXPECT_TRUE(read_run_provenance(early));
}

// Both files report a fault with the same prefix and the system's own text. The provenance is
// reset before the program path is changed, so that the second failure can only come from the
// program.
TEST_F(ResumePlanningTest, MissingFilesAreUnreadable) {
    ResumeQuery q = query(kProduct);
    q.provenance = dir_ / "gone.runs.json";
    EXPECT_EQ(read_run_provenance(q).error(),
              ResumeFailure{Unreadable{"Cannot read the program: No such file or directory"}});

    q.provenance.reset();
    q.program.path = dir_ / "gone.gcode";
    EXPECT_EQ(read_run_provenance(q).error(),
              ResumeFailure{Unreadable{"Cannot read the program: No such file or directory"}});

    q.program.path = dir_.path();
    EXPECT_EQ(read_run_provenance(q).error(), ResumeFailure{Unreadable{"Cannot read the program: Is a directory"}});
}

// Serves the text three bytes at a time with interruptions, so lines are cut across reads. The
// default fail_after lies beyond any text and means no fault.
cnc::io::ReaderOpener chunked(std::string text, std::size_t fail_after = std::string::npos) {
    return tessaline::testing::MemorySource(std::move(text), {.chunk = 3, .interrupts = true, .fail_after = fail_after})
        .opener();
}

TEST_F(ResumePlanningTest, InterruptedReadsAreRetriedAndOtherErrorsEndThePlan) {
    ResumeQuery q = query(kProduct, runs_file("[10,5,2,100,1]\n"));
    q.piece = 2;
    q.line = 102;
    // The plan read from real files is the reference: neither the chunk size nor the interruptions
    // may change the preamble, fingerprint or line count.
    const ResumeOutcome from_files = read_run_provenance(q);
    ASSERT_TRUE(from_files);
    const ResumeOutcome chunks = read_run_provenance(q, chunked(kProduct), chunked(runs_file("[10,5,2,100,1]\n")));
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->preamble, from_files->preamble);
    EXPECT_EQ(chunks->fingerprint, from_files->fingerprint);
    EXPECT_EQ(chunks->line_count, from_files->line_count);

    // A fault after the resume line still fails: no partial plan.
    const ResumeOutcome broken =
        read_run_provenance(q, chunked(kProduct, kProduct.size() - 4), chunked(runs_file("[10,5,2,100,1]\n")));
    EXPECT_EQ(broken.error(), ResumeFailure{Unreadable{"Cannot read the program: Input/output error"}});
}

}  // namespace
}  // namespace tessaline::machine
