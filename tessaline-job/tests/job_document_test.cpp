/*
 * Checks how job documents and the program analyses inside them are read and written. The tests
 * build JSON text from a small valid job, parse it to a value, pass that to a reader, then compare
 * the record, the error message or the text written back. Because written text is compared
 * literally, member order and number form count as part of the format. The analysis tests start
 * from a scanned program or from the same constant that the job text embeds, so a change to that
 * constant reaches both groups.
 */
#include "tessaline/job/job.hpp"

#include <gtest/gtest.h>

#include "json_parse.hpp"
#include "tessaline/job/program_marks.hpp"
#include "tessaline/job/records.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {
namespace {

using testing::parse;

// Holds the members in the order the writer emits them, with no spaces, because the round-trip
// test expects these exact bytes back inside the job. The closing brace must stay the last
// character: later tests insert a member just before it. `refusedLines` is missing on purpose, as
// it is written only when there is something to tell.
const std::string kAnalysis =
    R"({"version":1,"units":"mm","bounds":null,"firstPosition":null,"firstCut":null,"tools":[],"toolChanges":0,)"
    R"("spindle":{"driven":false,"line":null,"direction":null,"speed":null},"feedBeforeFirstCut":false,)"
    R"("originMoves":[],"homeReturns":[],"workOffsetChanges":[],"expressions":[],"machineCoordinates":[],)"
    R"("relativeBeforeFirstPosition":null,"programEnd":null,"truncated":[]})";

// Must stay below kAnalysis: globals of one source file are initialised from top to bottom, and
// this one copies the other's text.
const std::string kSource = R"({"version":1,"kind":"upload","sha256":"ab","size":10,"lines":2,"analysis":)" +
                            kAnalysis + "}";

// Both arguments are pasted in raw. `extra` lands before the closing brace and so has to begin
// with a comma; `version` gets no quotes, which lets a caller pass `1.0` or a quoted "1" to test
// the wrong kinds of number.
std::string job_text(const std::string& extra = "", const std::string& version = "1") {
    return R"({"version":)" + version +
           R"(,"id":"j1","revision":3,"port":"/dev/ttyUSB0","name":"Sign","createdAt":1,"updatedAt":2,"source":)" +
           kSource + R"(,"recipe":{"version":1,"operations":[]})" + extra + "}";
}

// Replaces or adds one member of the job text.
std::string job_with(const std::string& member) { return job_text("," + member); }

// The input has neither `context` nor `run`, yet both come back as null, while a missing
// `product`, `updatedBy` or `description` is left out of the output. `context` also takes its
// fixed place before `createdAt`.
TEST(JobDocument, ReadsAndWritesBackWithTheDocumentsOmissions) {
    auto job = read_job_document(parse(job_text()));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_TRUE(job->context.is_null());
    EXPECT_FALSE(job->product);
    EXPECT_FALSE(job->run);
    EXPECT_EQ(write_job_json(*job),
              R"({"version":1,"id":"j1","revision":3,"port":"/dev/ttyUSB0","name":"Sign","context":null,)"
              R"("createdAt":1,"updatedAt":2,"source":)" +
                  kSource + R"(,"recipe":{"version":1,"operations":[]},"run":null})");
}

// A null is not echoed: it reads as absent, and an absent optional member is not written. The
// searches run over the whole text, which works only while the fixture itself contains none of
// these words.
TEST(JobDocument, NullOptionalMembersReadAsAbsentAndUnknownMembersAreDropped) {
    auto job = read_job_document(
        parse(job_text(R"(,"product":null,"updatedBy":null,"description":null,"run":null,"colour":"red")")));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_FALSE(job->product);
    EXPECT_FALSE(job->updated_by);
    EXPECT_FALSE(job->description);
    const std::string text = write_job_json(*job);
    EXPECT_EQ(text.find("product"), std::string::npos);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(text.find("updatedBy"), std::string::npos);
}

// The raised number belongs to the record only. read_document_version still reports 0 for such a
// document, so the step from 0 to 1 happens after that check.
TEST(JobDocument, VersionZeroReadsAsVersionOne) {
    auto job = read_job_document(parse(job_text("", "0")));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->version, 1u);
}

// The rows fall into two stages. The version is judged first, so a bare `{"version":1}` gets past
// it and fails on the missing `id`, while an array or a string has no version to judge at all.
TEST(JobDocument, ReadingFaults) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A member given through job_with is appended, so `revision` and `createdAt` stand twice in
    // those texts; the expected messages rely on the parser letting the later one win. 4294967296
    // is 2^32, one more than a 32-bit version can hold, and therefore counts as no version instead
    // of a newer one.
    const Case cases[] = {
        {job_text("", "2"), "This job is version 2; this server reads up to version 1. Update it."},
        {job_text("", "1.0"), "This job has no version."},
        {job_text("", "\"1\""), "This job has no version."},
        {job_text("", "-1"), "This job has no version."},
        {job_text("", "4294967296"), "This job has no version."},
        {"[1]", "This job has no version."},
        {"\"job\"", "This job has no version."},
        {R"({"version":1})", "This job cannot be read: missing field `id`."},
        {job_with(R"("revision":"3")"), "This job cannot be read: invalid type: string \"3\", expected u64."},
        {job_with(R"("revision":3.0)"), "This job cannot be read: invalid type: floating point `3.0`, expected u64."},
        {job_with(R"("createdAt":-1)"), "This job cannot be read: invalid value: integer `-1`, expected u64."},
        {job_with(R"("product":{"state":"done","engine":1})"),
         "This job cannot be read: unknown variant `done`, expected one of `pending`, `ready`, `failed`."},
        {job_with(R"("product":3)"), "This job cannot be read: invalid type: integer `3`, expected struct Product."},
        {job_with(R"("product":{"state":"ready","engine":1,"bounds":{"min":{"x":null,"y":0,"z":0},"max":{"x":0,"y":0,"z":0}}})"),
         "This job cannot be read: invalid type: unit value, expected f64."},
        {job_with(R"("updatedBy":{"deviceId":"d"})"), "This job cannot be read: missing field `deviceName`."},
        {job_with(R"("source":true)"), "This job cannot be read: invalid type: boolean `true`, expected struct Source."},
    };
    for (const Case& c : cases) {
        auto job = read_job_document(parse(c.text));
        ASSERT_FALSE(job.has_value()) << c.text;
        EXPECT_EQ(job.error().message, c.message) << c.text;
        // Only a newer version carries a detail. The value 2 is fixed here, so a new row with
        // another newer version needs this check changed too.
        if (job.error().code == JobErrorCode::NewerVersion)
            EXPECT_EQ(job.error().details.at("version"), json::Value(2u));
        else
            EXPECT_TRUE(job.error().details.empty());
    }
}

TEST(JobDocument, ProductAndPointsForms) {
    auto job = read_job_document(parse(job_with(
        R"("product":{"state":"ready","engine":1,"bounds":{"min":{"x":2,"y":0,"z":-1.5},"max":{"x":1e16,"y":1e-6,"z":0}}})")));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    ASSERT_TRUE(job->product);
    EXPECT_FALSE(job->product->checksum);  // a ready product without a checksum reads
    std::string text;
    json::Writer w(text);
    write_product(w, *job->product);
    // Coordinates are written as floating point: the integers 2 and 0 come back as 2.0 and 0.0,
    // while 1e16 and 1e-6 keep their exponents.
    EXPECT_EQ(text,
              R"({"state":"ready","engine":1,"bounds":{"min":{"x":2.0,"y":0.0,"z":-1.5},"max":{"x":1e16,"y":1e-6,"z":0.0}}})");
}

TEST(JobDocument, TextAndValueFormsHoldTheSameMembers) {
    auto job = read_job_document(parse(job_with(
        R"("context":{"b":1,"a":2},"updatedBy":{"deviceId":"d","deviceName":"Phone"},"run":{"state":"done"})")));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    const json::Value value = job_value(*job);
    // The value form lists its members sorted by name, unlike the text form, which starts with
    // `version` and `id`. Comparing names first shows which member differs before the whole values
    // are compared.
    std::vector<std::string> names;
    for (const auto& [name, member] : value.as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"context", "createdAt", "id", "name", "port", "recipe", "revision",
                                               "run", "source", "updatedAt", "updatedBy", "version"}));
    // Reading the text form gives the same value.
    EXPECT_EQ(parse(write_job_json(*job)), value);
    // The context arrives as b, a and leaves as a, b, so a client cannot count on its own member
    // order being kept.
    EXPECT_EQ(write_job_json(*job).find(R"("context":{"a":2,"b":1})") != std::string::npos, true);
}

TEST(AnalysisDocument, RoundTripOfAScannedProgram) {
    ProgramMarks marks;
    const char* lines[] = {"G21", "T2 M6", "M3 S9000", "G0 X1 Y2", "G1 Z-1 F100", "G2 X3 Y2 I1 J0", "G92 X0", "M30"};
    std::uint64_t number = 0;
    for (const char* line : lines) scan_program_marks(marks, ++number, parse_program_line(line));
    const Analysis analysis = analysis_from_marks(marks);
    std::string text;
    json::Writer w(text);
    write_analysis(w, analysis);
    // The arc runs clockwise from (1,2) to (3,2) around (2,2) with radius 1, so it passes (2,3)
    // and lifts the y maximum to 3 although no line names that value. `G0 X1 Y2` comes before any
    // Z and adds none, and the later `G92 X0` does not pull the x minimum down to 0.
    EXPECT_TRUE(text.starts_with(R"({"version":1,"units":"mm","bounds":{"min":{"x":1.0,"y":2.0,"z":-1.0},"max":{"x":3.0,"y":3.0,"z":-1.0}},)")) << text;
    EXPECT_NE(text.find(R"("tools":[{"tool":2,"line":2}],"toolChanges":1,"spindle":{"driven":true,"line":3,"direction":"cw","speed":9000.0})"),
              std::string::npos)
        << text;
    auto back = read_analysis(parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, analysis);
    EXPECT_EQ(analysis_value(analysis), parse(text));
}

TEST(AnalysisDocument, RefusedLinesAreWrittenLastAndOnlyWhenThereAreAny) {
    auto analysis = read_analysis(parse(kAnalysis));
    ASSERT_TRUE(analysis.has_value()) << analysis.error().message;
    EXPECT_FALSE(analysis->refused_lines);
    // The count may exceed the lines listed: three were refused, one is kept with its text and
    // error number.
    analysis->refused_lines = RefusedLines{3, {RefusedLine{4, "G5 X3 Y3", 20}}};
    std::string text;
    json::Writer w(text);
    write_analysis(w, *analysis);
    const std::string tail = R"("truncated":[],"refusedLines":{"count":3,"lines":[{"line":4,"text":"G5 X3 Y3","error":20}]}})";
    EXPECT_TRUE(text.ends_with(tail)) << text;
    auto back = read_analysis(parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, *analysis);
    EXPECT_EQ(analysis_value(*analysis), parse(text));
    // A null reads as none; a count without its lines is refused.
    std::string null_refusals = kAnalysis;
    // Inserting at size() - 1 puts the member before the closing brace, hence the comma in front.
    null_refusals.insert(null_refusals.size() - 1, R"(,"refusedLines":null)");
    auto none = read_analysis(parse(null_refusals));
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->refused_lines);
    std::string no_lines = kAnalysis;
    no_lines.insert(no_lines.size() - 1, R"(,"refusedLines":{"count":1})");
    EXPECT_EQ(read_analysis(parse(no_lines)).error().message, "missing field `lines`");
}

TEST(AnalysisDocument, TheArrayFormOfTheEarlierMembersStillReads) {
    // Values are matched by position here, seventeen of them from `version` to `truncated`.
    // `refusedLines` would be the eighteenth, so it has to stay last and optional; a member put in
    // the middle would shift the ones after it.
    const std::string earlier =
        R"([1,"mm",null,null,null,[],0,{"driven":false,"line":null,"direction":null,"speed":null},false,)"
        R"([],[],[],[],[],null,null,[]])";
    auto analysis = read_analysis(parse(earlier));
    ASSERT_TRUE(analysis.has_value()) << analysis.error().message;
    EXPECT_FALSE(analysis->refused_lines);
}

TEST(AnalysisDocument, ReadingRules) {
    // "truncated" may be missing (empty), not null; required members are named.
    std::string without = kAnalysis;
    without.replace(without.find(R"(,"truncated":[])"), std::string(R"(,"truncated":[])").size(), "");
    EXPECT_TRUE(read_analysis(parse(without)).has_value());
    std::string null_truncated = kAnalysis;
    // 14 is the length of `"truncated":[]`, quotes included.
    null_truncated.replace(null_truncated.find(R"("truncated":[])"), 14, R"("truncated":null)");
    EXPECT_FALSE(read_analysis(parse(null_truncated)).has_value());
    EXPECT_EQ(read_analysis(parse(R"({"version":1})")).error().message, "missing field `units`");
    // Read straight from text, because parsing to a value first accepts a repeated member and the
    // repetition would be lost. The duplicate is reported even though `units` is missing as well.
    auto duplicate = json::read<Analysis>(R"({"version":1,"version":1})");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().message, "duplicate field `version`");
}

}  // namespace
}  // namespace tessaline::job
