/*
 * Pins the exact JSON text of a stored run and the rules its readers apply to that text. Records
 * from record_of go through ran_job_of_bare_program and write_run_file, and the result is compared
 * whole or by fragments before read_ran_of turns it back into values. The reader table works the
 * other way round: it starts from the good texts kRecordText and kJob, alters or rewraps them, and
 * compares the start of the error. The last two tests cover reading the record alone and turning a
 * run id into a path.
 */
#include "history/run_file.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tessaline::history {
namespace {

// Has 64 characters, the length of a SHA-256 digest in hex. The same run of letters is spelled out
// in kRecordText and in the golden text below, so a change here has to be made there too.
const std::string kHash = std::string(64, 'c');

// Varies only the id and the line count. The members left unset keep their defaults, which show up
// in kRecordText as false, 0 or null. The times agree with each other: 2000 - 1000 gives the
// duration of 1000.
RunRecord record_of(std::string id, std::uint64_t lines) {
    RunRecord r;
    r.id = std::move(id);
    r.name = "n";
    r.program_hash = kHash;
    r.program_lines = lines;
    r.program_bytes = 10;
    r.port = "p";
    r.machine = "m";
    r.started_at = 1000;
    r.ended_at = 2000;
    r.duration_ms = 1000;
    r.outcome = RunOutcome::Completed;
    return r;
}

// The written form of record_of("1000", 3), with the members in the writer's order. It serves both
// as expected output and as reader input, so writing and reading are held to one text.
constexpr const char* kRecordText =
    R"({"id":"1000","name":"n","programHash":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
    R"("programLines":3,"programBytes":10,"programKept":false,"port":"p","machine":"m","startedAt":1000,)"
    R"("endedAt":2000,"durationMs":1000,"pausedMs":0,"estimatedMs":null,"startLine":0,"outcome":"completed",)"
    R"("stoppedLine":null,"alarm":null})";

TEST(RunFile, GoldenBytesOfABareRun) {
    HistoryRunFile file;
    file.record = record_of("1000", 3);
    // Given as b, a and expected as a, b: the order of insertion must not reach the file.
    file.trace.settings = {{"b", "2"}, {"a", "1"}};
    file.trace.preamble = {"G21"};
    file.trace.lines = {{0, 1}, {5, 2}};
    file.trace.states = {{0, "Run"}};
    // JSON has no NaN, so the middle value is expected as null, while 100.0 keeps its fraction
    // instead of shrinking to 100.
    file.trace.overrides = {{3, 100.0, std::numeric_limits<double>::quiet_NaN(), 25.5}};
    // Pauses keep the order they were added in, 4 before 1, and a pause without a line writes null
    // in its place.
    file.trace.pauses = {{4, std::nullopt, "M0"}, {1, 2, "door"}};
    file.job = ran_job_of_bare_program(file.record);
    // Absent values are treated in two ways, and the bytes fix which is which: baudRate and a
    // pause's line are written as null, while the job's id, its stoppedAt and the trace's
    // sourceLines are left out altogether.
    EXPECT_EQ(write_run_file(file),
              std::string(R"({"version":2,"record":)") + kRecordText +
                  R"(,"trace":{"version":2,"lineConvention":"nonBlank","settings":{"a":"1","b":"2"},"baudRate":null,)"
                  R"("preamble":["G21"],"lines":[[0,1],[5,2]],"states":[[0,"Run"]],"overrides":[[3,100.0,null,25.5]],)"
                  R"("pauses":[[4,null,"M0"],[1,2,"door"]]},)"
                  R"("job":{"revision":1,"source":{"sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
                  R"("size":10,"lines":3},"recipe":{"version":1,"operations":[]},"description":{"version":1,)"
                  R"("pieces":[{"piece":1,"cell":[1,1],"offset":{"x":0.0,"y":0.0},"lines":[1,3]}],"links":[],)"
                  R"("markers":[],"warnings":[],"runtimeAdditions":[]},)"
                  R"("product":{"checksum":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","size":10,)"
                  R"("lines":3}}})");
}

// Line ranges count from 1 and include both ends, as in [1,3] for three lines. With no lines there
// is no first line to name, so the range is {0, 0} and not {1, 0}; the piece itself stays.
TEST(RunFile, BareProgramOfAnEmptyProgramHasOnePieceOfNoLines) {
    RanJob ran = ran_job_of_bare_program(record_of("1", 0));
    ASSERT_EQ(ran.description.pieces.size(), 1u);
    EXPECT_EQ(ran.description.pieces[0].lines, (std::array<std::uint64_t, 2>{0, 0}));
    EXPECT_FALSE(ran.id);
    EXPECT_EQ(ran.revision, 1u);
}

// Fills the optional members that the bare job leaves out, checks where each lands in the text,
// then reads the text back and compares whole values.
TEST(RunFile, FullJobRoundTripsWithItsExtraMembersInOrder) {
    RanJob ran = ran_job_of_bare_program(record_of("1", 3));
    ran.id = "job-1";
    ran.source.origin = json::Value(json::Object{{"kind", "upload"}});
    ran.product.engine = 2;
    ran.stopped_at = StoppedAt{2, 7, 9};
    // Version 99 and an empty params value must both survive: the writer prints params as null
    // instead of dropping it, and the reader takes the operation as it is.
    ran.recipe.operations.push_back(job::Operation{"grid", 99, "repeat_in_grid", json::Value()});
    job::Warning w;
    w.kind = "k";
    w.operation = "grid";
    // A warning's extra members are written between operation and message, not at the end. A
    // marker's extras come after sourceLine.
    w.extra.emplace("count", 3);
    w.message = "msg";
    ran.description.warnings.push_back(w);
    job::Marker m;
    m.type = "pause";
    m.line = 4;
    m.piece = 1;
    m.source_line = 4;
    // Added as zeta, alpha but expected as alpha, zeta, so extra members come out sorted by name.
    m.extra.emplace("zeta", true);
    m.extra.emplace("alpha", "x");
    ran.description.markers.push_back(m);

    HistoryRunFile file;
    file.record = record_of("1", 3);
    file.job = ran;
    const std::string text = write_run_file(file);
    EXPECT_NE(text.find(R"("job":{"id":"job-1","revision":1,"source":{"sha256":")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("lines":3,"origin":{"kind":"upload"}},"recipe":{"version":1,"operations":[{"type":"grid",)"
                        R"("version":99,"feature":"repeat_in_grid","params":null}]})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"kind":"k","operation":"grid","count":3,"message":"msg"})"), std::string::npos);
    EXPECT_NE(text.find(R"("sourceLine":4,"alpha":"x","zeta":true})"), std::string::npos);
    EXPECT_NE(text.find(R"("lines":3,"engine":2},"stoppedAt":{"piece":2,"sourceLine":7,"productLine":9}})"),
              std::string::npos);
    auto back = read_ran_of(text);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_TRUE(back->job);
    // The fragments above check only places in the text; comparing the whole job also catches a
    // member that is written but lost on reading.
    EXPECT_EQ(*back->job, ran);
    EXPECT_EQ(back->record, file.record);
}

// With source lines present, sourceLines stands between lines and states. The golden run above has
// none, and its text has no such member.
TEST(RunFile, TranslatedTraceWritesItsSourceLines) {
    RunTrace trace;
    trace.line_convention = LineConvention::Source;
    trace.baud_rate = 115200;
    trace.lines = {{1, 4}};
    trace.source_lines = {{1, 1, 4}};
    EXPECT_EQ(json::write_compact(trace),
              R"({"version":2,"lineConvention":"source","settings":{},"baudRate":115200,"preamble":[],)"
              R"("lines":[[1,4]],"sourceLines":[[1,1,4]],"states":[],"overrides":[],"pauses":[]})");
}

// A run file as the readers take it, with its job member replaced.
std::string run_file_with_job(std::string_view job) {
    // The trace comes before the record and has nothing a real trace holds, so these cases also
    // show that the readers step over it without interpreting it and do not need the record first.
    return std::string(R"({"version":2,"trace":{"x":[1,2,{"y":null}]},"record":)") + kRecordText + R"(,"job":)" +
           std::string(job) + "}";
}

// The smallest job the table starts from. The replace targets in the cases below are literal
// pieces of this text, so changing its spacing or member order breaks them.
constexpr const char* kJob =
    R"({"revision":1,"source":{"sha256":"s","size":1,"lines":1},"recipe":{"version":1,"operations":[]},)"
    R"("description":{"version":1,"pieces":[],"links":[],"markers":[],"warnings":[],"runtimeAdditions":[]},)"
    R"("product":{"checksum":"s","size":1,"lines":1}})";

struct ReaderCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    std::string text;
    const char* message;  // "" when the file reads; else the start of the error text
};

// Replaces the first match only. The target "lines":1}} therefore carries both braces: the
// source's "lines":1 comes earlier but is followed by a single brace, so only the product at the
// end of the job matches.
std::string job_text_with(std::string_view replace, std::string_view with) {
    std::string job = kJob;
    const auto at = job.find(replace);
    // The returned words are not JSON, so a mistyped target makes its case fail instead of running
    // on an unchanged job.
    if (at == std::string::npos) return "replace target missing";
    job.replace(at, replace.size(), with);
    return job;
}

class RunFileReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RunFileReader, ReadsOrRefusesTheFile) {
    auto r = read_ran_of(GetParam().text);
    // Wrapped in a string_view so that the text is tested for emptiness, not the pointer.
    if (std::string_view(GetParam().message).empty()) {
        EXPECT_TRUE(r) << r.error().text();
    } else {
        // Has to stop the test here, because the next line reads the error, which exists only
        // after a refusal.
        ASSERT_FALSE(r) << GetParam().text;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test and whatever follows the message is free to differ.
        EXPECT_EQ(r.error().text().rfind(GetParam().message, 0), 0u) << r.error().text();
    }
}

// Structs may also be given as arrays, read by position, with optional members left off the end.
// Numbers are held to their width: revision takes 18446744073709551615, the top of 64 bits, while
// piece refuses 4294967296, one past 32 bits. A revision of 1.0 is the wrong type and -1 the wrong
// value. Repeated members are refused at each level tried here, but a newer recipe version is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFileReader,
    ::testing::Values(
        ReaderCase{"Plain", run_file_with_job(kJob), ""},
        ReaderCase{"NullJob", run_file_with_job("null"), ""},
        ReaderCase{"OnlyRecord", std::string(R"({"record":)") + kRecordText + "}", ""},
        ReaderCase{"ArrayOfRecord", std::string("[") + kRecordText + "]", ""},
        ReaderCase{"ArrayOfRecordAndJob", std::string("[") + kRecordText + "," + kJob + "]", ""},
        ReaderCase{"EmptyArray", "[]", "invalid length 0, expected struct RanOf with 2 elements"},
        ReaderCase{"RecordTwice", std::string(R"({"record":)") + kRecordText + R"(,"record":)" + kRecordText + "}",
                   "duplicate field `record`"},
        ReaderCase{"NoRecord", std::string(R"({"job":)") + kJob + "}", "missing field `record`"},
        ReaderCase{"TrailingCharacters", run_file_with_job(kJob) + "x", "trailing characters"},
        ReaderCase{"IdNull", run_file_with_job(job_text_with(R"({"revision")", R"({"id":null,"revision")")), ""},
        ReaderCase{"NewerRecipeVersion", run_file_with_job(job_text_with(R"("recipe":{"version":1)", R"("recipe":{"version":7)")), ""},
        ReaderCase{"OperationWithoutParams",
                   run_file_with_job(job_text_with(R"("operations":[])", R"("operations":[{"type":"t","version":9,"feature":"f"}])")),
                   ""},
        ReaderCase{"RevisionFraction", run_file_with_job(job_text_with(R"("revision":1)", R"("revision":1.0)")), "invalid type"},
        ReaderCase{"RevisionNegative", run_file_with_job(job_text_with(R"("revision":1)", R"("revision":-1)")), "invalid value"},
        ReaderCase{"RevisionTop", run_file_with_job(job_text_with(R"("revision":1)", R"("revision":18446744073709551615)")), ""},
        ReaderCase{"PiecePastU32",
                   run_file_with_job(job_text_with(R"("pieces":[])",
                                              R"("pieces":[{"piece":4294967296,"cell":[1,1],"offset":{"x":0,"y":0.5},"lines":[0,0]}])")),
                   "invalid value"},
        ReaderCase{"StoppedAtIncomplete",
                   run_file_with_job(job_text_with(R"("lines":1}})", R"("lines":1},"stoppedAt":{"piece":1,"sourceLine":2}})")),
                   "missing field `productLine`"},
        ReaderCase{"NoRuntimeAdditions", run_file_with_job(job_text_with(R"(,"runtimeAdditions":[])", "")),
                   "missing field `runtimeAdditions`"},
        ReaderCase{"WarningRepeatsKind",
                   run_file_with_job(job_text_with(R"("warnings":[])", R"("warnings":[{"kind":"a","kind":"b","message":"m"}])")),
                   "duplicate field `kind`"},
        ReaderCase{"MarkerRepeatsLine",
                   run_file_with_job(job_text_with(R"("markers":[])",
                                              R"("markers":[{"type":"t","version":1,"line":1,"line":2,"piece":1,"sourceLine":1}])")),
                   "duplicate field `line`"},
        ReaderCase{"SourceTwice",
                   run_file_with_job(job_text_with(R"("source":{"sha256":"s","size":1,"lines":1},)",
                                              R"("source":{"sha256":"s","size":1,"lines":1},"source":{"sha256":"s","size":1,"lines":1},)")),
                   "duplicate field `source`"},
        ReaderCase{"SourceAsArrayWithoutOrigin",
                   run_file_with_job(job_text_with(R"({"sha256":"s","size":1,"lines":1})", R"(["s",1,1])")), ""}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The job here has none of a job's usual members, yet the record still reads, so a damaged job
// does not hide its run from a caller who wants the record only.
TEST(RunFile, RecordOfTakesTheRecordAlone) {
    auto r = read_record_of(run_file_with_job(R"({"broken":true})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->record.id, "1000");
    EXPECT_FALSE(read_record_of(R"({"version":2})"));
}

// An id becomes a file name, so it may hold only letters, digits and hyphens, 1 to 80 of them.
// Dots and slashes are refused, which keeps "../x" from leaving the folder. run_file_path gives no
// path exactly where is_run_id says no.
TEST(RunFile, RunIdRuleGuardsThePath) {
    const std::filesystem::path folder = "/h";
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {{"1000", true},          {"-5", true},  {"1000-1", true}, {"aZ-9", true},
                 {std::string(80, '1'), true},          {std::string(81, '1'), false},
                 {"", false},            {"../x", false}, {"a/b", false},  {"a.b", false},
                 {"a b", false},         {"a_b", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_run_id(c.id), c.ok) << c.id;
        EXPECT_EQ(run_file_path(folder, c.id).has_value(), c.ok) << c.id;
    }
    EXPECT_EQ(*run_file_path(folder, "1000-1"), std::filesystem::path("/h/jobs/1000-1.json"));
}

}  // namespace
}  // namespace tessaline::history
