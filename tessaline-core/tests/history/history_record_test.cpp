/*
 * Pins the JSON text of a run record byte for byte, and what the readers accept or refuse. One
 * sample record and its exact text are the two ends: tests write the record and compare, read a
 * text and compare, or swap one piece of the text and expect an error. A change to the sample must
 * therefore be matched in the bare text, and the pieces the refusal cases search for must still
 * occur there.
 */
#include "history/history_record.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>

namespace tessaline::history {
namespace {

// Several numbers sit at the ends of their types: the end time is the largest signed 64-bit value
// and the duration the largest unsigned one, so a path through double would lose digits and fail
// the comparison. The quote and the tab in the name exercise escaping.
RunRecord sample_record() {
    RunRecord r;
    r.id = "1000-1";
    r.name = "plate \"A\"\t1";
    r.program_hash = std::string(64, 'a');
    r.program_lines = 12;
    r.program_bytes = 345;
    r.program_kept = true;
    r.port = "/dev/ttyUSB0";
    r.machine = "shop";
    r.started_at = -5;
    r.ended_at = 9223372036854775807;
    r.duration_ms = 18446744073709551615ull;
    r.paused_ms = 0;
    r.start_line = 1;
    r.outcome = RunOutcome::Stopped;
    return r;
}

constexpr const char* kBareText =
    R"({"id":"1000-1","name":"plate \"A\"\t1","programHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("programLines":12,"programBytes":345,"programKept":true,"port":"/dev/ttyUSB0","machine":"shop",)"
    R"("startedAt":-5,"endedAt":9223372036854775807,"durationMs":18446744073709551615,"pausedMs":0,)"
    R"("estimatedMs":null,"startLine":1,"outcome":"stopped","stoppedLine":null,"alarm":null})";

TEST(HistoryRecord, WritesThreeEmptyOptionalsAsNullAndLeavesOutSourceAndMaps) {
    EXPECT_EQ(run_record_json(sample_record()), kBareText);
}

TEST(HistoryRecord, WritesEveryMemberInItsOrderWhenPresent) {
    RunRecord r = sample_record();
    r.estimated_ms = 60000;
    r.stopped_line = 7;
    r.alarm = "ALARM:1\x01";
    r.source = KeptSource{std::string(64, 'b'), false};
    r.maps = {"m1", "m2"};
    const std::string text = run_record_json(r);
    // Only the tail is compared, since the members before it are those of the bare text. The
    // closing brace in the pattern pins the maps as the last member.
    EXPECT_NE(text.find(R"("estimatedMs":60000,"startLine":1,"outcome":"stopped","stoppedLine":7,"alarm":"ALARM:1\u0001",)"
                        R"("source":{"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","kept":false},)"
                        R"("maps":["m1","m2"]})"),
              std::string::npos)
        << text;
    auto back = read_run_record(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);
}

TEST(HistoryRecord, ReadsMissingOptionalsAsEmptyAndGainsTheNullsWhenWrittenAgain) {
    // Three members are absent here, the source is an explicit null and "note" is unknown to the
    // record. The result still equals the sample, so null and absent mean the same for the source,
    // and unknown members are skipped.
    const std::string text =
        R"({"id":"1000-1","name":"plate \"A\"\t1","programHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("programLines":12,"programBytes":345,"programKept":true,"port":"/dev/ttyUSB0","machine":"shop",)"
        R"("startedAt":-5,"endedAt":9223372036854775807,"durationMs":18446744073709551615,"pausedMs":0,)"
        R"("startLine":1,"outcome":"stopped","source":null,"note":{"a":[1,2]}})";
    auto r = read_run_record(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, sample_record());
    EXPECT_EQ(run_record_json(*r), kBareText);
}

struct Refusal {
    const char* name;
    const char* replace;  // member text in the bare record to change
    const char* with;
    const char* message;  // expected start of the error text
};

class HistoryRecordRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HistoryRecordRefusal, RefusesWithTheReadersText) {
    std::string text = kBareText;
    // The first match is replaced. The closing quote in "stopped" keeps it from matching the
    // stoppedLine member, and the assertion below catches a case whose piece is no longer in the
    // text.
    const auto at = text.find(GetParam().replace);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(GetParam().replace).size(), GetParam().with);
    auto r = read_run_record(text);
    ASSERT_FALSE(r) << text;
    // A match at position 0 makes this a starts-with test, so a case may give just the beginning
    // of a long message.
    EXPECT_EQ(r.error().text().rfind(GetParam().message, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRecordRefusal,
    ::testing::Values(
        Refusal{"CapitalOutcome", R"("stopped")", R"("Completed")",
                "unknown variant `Completed`, expected one of `completed`, `stopped`, `alarm`, `disconnected`"},
        Refusal{"CanceledOutcome", R"("stopped")", R"("canceled")", "unknown variant `canceled`"},
        Refusal{"MissingOutcome", R"("outcome":"stopped",)", "", "missing field `outcome`"},
        Refusal{"NegativeLines", R"("programLines":12)", R"("programLines":-1)", "invalid value: integer `-1`"},
        Refusal{"FractionDuration", R"("durationMs":18446744073709551615)", R"("durationMs":1.5)", "invalid type"},
        Refusal{"StartPastI64", R"("startedAt":-5)", R"("startedAt":9223372036854775808)", "invalid value"},
        Refusal{"IdTwice", R"("id":"1000-1",)", R"("id":"1000-1","id":"1000-1",)", "duplicate field `id`"},
        Refusal{"SourceAsText", R"("alarm":null)", R"("alarm":null,"source":"x")", "invalid type: string \"x\", expected struct KeptSource"},
        Refusal{"SourceKeptTwice", R"("alarm":null)", R"("alarm":null,"source":{"sha256":"s","kept":true,"kept":true})",
                "duplicate field `kept`"},
        Refusal{"MapOfNumber", R"("alarm":null)", R"("alarm":null,"maps":[1])", "invalid type"},
        Refusal{"KeptAsNumber", R"("programKept":true)", R"("programKept":1)", "invalid type"},
        Refusal{"MissingName", R"("name":"plate \"A\"\t1",)", "", "missing field `name`"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(HistoryRecord, AcceptsANegativeStart) {
    std::string text = kBareText;
    auto r = read_run_record(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->started_at, -5);
}

TEST(HistoryRecord, TreeReadKeepsTheLastOfRepeatedNames) {
    std::string text = kBareText;
    // Position 1 is just after the opening brace, so 99 comes first and the 12 of the bare text
    // last. The tree keeps 12, where the direct reader refuses a repeated member, as the IdTwice
    // case shows.
    text.insert(1, R"("programLines":99,)");
    auto tree = json::parse(text);
    ASSERT_TRUE(tree);
    auto r = run_record_from_value(*tree);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->program_lines, 12u);
}

TEST(HistoryRecord, KeptProgramsNameEachProgramOnce) {
    RunRecord r = sample_record();
    EXPECT_EQ(kept_programs(r), std::vector<std::string>{r.program_hash});
    // The source has the same hash as the program, so the list must not name it twice. Below, the
    // unkept program drops out and the source alone remains.
    r.source = KeptSource{r.program_hash, true};
    EXPECT_EQ(kept_programs(r), std::vector<std::string>{r.program_hash});
    r.source = KeptSource{"other", true};
    r.program_kept = false;
    EXPECT_EQ(kept_programs(r), std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace tessaline::history
