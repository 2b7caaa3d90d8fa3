/*
 * Runs convert_history_jobs on temporary folders of small JSON run files and checks both the
 * returned lists of converted and failed ids and what is left on disk. One table puts a single
 * file through the version markers and malformed contents, built from a shared record text. The
 * other tests look at a folder as a whole: which names count, the order of failures, a write that
 * fails and a folder that is missing. A conversion keeps the original bytes in a ".v1.bak" file,
 * which the next pass deletes.
 */
#include "history/history_conversion.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline::history {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// The hash dd, the 2 lines and the 5 bytes come back in kConvertedJob, so the two texts must
// change together. "extra" has to survive the conversion.
constexpr const char* kRecord =
    R"({"id":"7","name":"n","programHash":"dd","programLines":2,"programBytes":5,"programKept":true,)"
    R"("port":"p","machine":"m","startedAt":7,"endedAt":8,"durationMs":1,"pausedMs":0,"startLine":0,)"
    R"("outcome":"completed","extra":1})";

// Compared as text, not as a tree, so the sorted member order and number forms such as 0.0 are
// part of what is expected.
constexpr const char* kConvertedJob =
    R"({"description":{"links":[],"markers":[],"pieces":[{"cell":[1,1],"lines":[1,2],"offset":{"x":0.0,"y":0.0},"piece":1}],)"
    R"("runtimeAdditions":[],"version":1,"warnings":[]},"product":{"checksum":"dd","lines":2,"size":5},)"
    R"("recipe":{"operations":[],"version":1},"revision":1,"source":{"lines":2,"sha256":"dd","size":5}})";

// The argument is spliced in right after the opening brace, so it must be empty or end with its
// own comma. The last number in "other" exceeds 64 bits, and the file must still parse.
std::string earlier(std::string_view version_member) {
    return std::string("{") + std::string(version_member) + R"("record":)" + kRecord +
           R"(,"trace":{"lines":[[0,1]],"lineConvention":"source"},"other":[1.5,1e300,100000000000000000000]})";
}

struct FileCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string content;
    // "converted", "untouched" or the failure message (its start)
    std::string outcome;
};

class HistoryConversionFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(HistoryConversionFile, ConvertsLeavesOrFails) {
    TempDir dir;
    const auto path = dir / "7.json";
    write_file(path, GetParam().content);
    const HistoryConversion result = convert_history_jobs(dir.path());
    const std::string& outcome = GetParam().outcome;
    if (outcome == "converted") {
        // The id in the result is the file name without ".json".
        ASSERT_EQ(result.converted, std::vector<std::string>{"7"});
        EXPECT_TRUE(result.failed.empty());
        EXPECT_EQ(read_file(dir / "7.v1.bak"), GetParam().content);
        const std::string text = read_file(path);
        // rfind with position 0 tests for a prefix. "job" and "other" now lead, although "record"
        // and "trace" came before "other" in the input.
        EXPECT_EQ(text.rfind(std::string(R"({"job":)") + kConvertedJob + R"(,"other":[1.5,)", 0), 0u) << text;
        auto tree = json::parse(text);
        ASSERT_TRUE(tree);
        EXPECT_EQ(*tree->find("version"), json::Value(2u));
        EXPECT_EQ(*tree->find("trace")->find("lineConvention"), json::Value("nonBlank"));
        EXPECT_EQ(*tree->find("trace")->find("version"), json::Value(2u));
        EXPECT_EQ(*tree->find("record")->find("extra"), json::Value(1u));
        // A member the old record lacked stays absent; it is not written as null.
        EXPECT_EQ(tree->find("record")->find("estimatedMs"), nullptr);
    } else {
        // Skipped and failed files share these checks: the bytes stay as they were and no backup
        // appears, so bad content must be detected before the backup is made.
        EXPECT_TRUE(result.converted.empty());
        EXPECT_EQ(read_file(path), GetParam().content);
        EXPECT_FALSE(std::filesystem::exists(dir / "7.v1.bak"));
        if (outcome == "untouched") {
            EXPECT_TRUE(result.failed.empty());
        } else {
            ASSERT_EQ(result.failed.size(), 1u);
            EXPECT_EQ(result.failed[0].id, "7");
            // Only the start is compared, because parse messages go on with a position.
            EXPECT_EQ(result.failed[0].message.rfind(outcome, 0), 0u) << result.failed[0].message;
        }
    }
}

// A version that is missing, 0, 1, negative, fractional or text counts as the earlier format and
// is converted; 2 and 3 are left alone, even without a job. The record is examined before the
// trace: BadRecordNoTrace has faults in both and reports the record. Whitespace after the root is
// accepted, any other character is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryConversionFile,
    ::testing::Values(
        FileCase{"NoVersion", earlier(""), "converted"},
        FileCase{"VersionZero", earlier(R"("version":0,)"), "converted"},
        FileCase{"VersionOne", earlier(R"("version":1,)"), "converted"},
        FileCase{"VersionAsText", earlier(R"("version":"1",)"), "converted"},
        FileCase{"VersionNegative", earlier(R"("version":-1,)"), "converted"},
        FileCase{"VersionFraction", earlier(R"("version":1.5,)"), "converted"},
        FileCase{"JobReplaced", earlier(R"("job":{"keep":"no"},)"), "converted"},
        FileCase{"WhitespaceAfter", earlier("") + " \n\t", "converted"},
        FileCase{"VersionTwoWithoutJob", earlier(R"("version":2,)"), "untouched"},
        FileCase{"VersionThree", earlier(R"("version":3,)"), "untouched"},
        FileCase{"RootArray", "[1]", "it has no record"},
        FileCase{"NoRecordNoTrace", R"({"x":1})", "it has no record"},
        FileCase{"BadRecordNoTrace", R"({"record":{"id":"7"}})", "its record: missing field `name`"},
        FileCase{"NoTrace", std::string(R"({"record":)") + kRecord + "}", "it has no trace"},
        FileCase{"TraceArray", std::string(R"({"record":)") + kRecord + R"(,"trace":[]})", "it has no trace"},
        FileCase{"TrailingCharacter", earlier("") + "x", "trailing characters at line 1 column"},
        FileCase{"Empty", "", "EOF while parsing"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(HistoryConversion, RepeatedMemberCountsWithItsLastValue) {
    TempDir dir;
    std::string content = earlier("");
    // 16 is the length of the text being replaced, so the member now appears twice, first with 9
    // and then with 2.
    content.replace(content.find(R"("programLines":2)"), 16, R"("programLines":9,"programLines":2)");
    write_file(dir / "7.json", content);
    auto result = convert_history_jobs(dir.path());
    ASSERT_EQ(result.converted.size(), 1u);
    EXPECT_NE(read_file(dir / "7.json").find(R"("programLines":2,)"), std::string::npos);
    EXPECT_EQ(read_file(dir / "7.json").find(R"("programLines":9)"), std::string::npos);
}

TEST(HistoryConversion, SkipsNamesOutsideTheRuleAndDeletesItsOldBackupsOnly) {
    TempDir dir;
    // Each name breaks the rule in its own way: an underscore, a space, an upper-case extension,
    // an empty stem, a further suffix, dots in the stem. The contents would convert, so only the
    // name can hold them back.
    for (const char* name : {"a_b.json", "a b.json", "7.JSON", ".json", "7.json.tmp", "7.v1.bak.json"})
        write_file(dir / name, earlier(""));
    // 81 characters are too many for an id, even if all are digits.
    write_file(dir / (std::string(81, '1') + ".json"), earlier(""));
    write_file(dir / "old.v1.bak", "x");
    write_file(dir / "notes.bak", "x");
    write_file(dir / "KEEP.BAK", "x");
    write_file(dir / ".bak", "x");
    auto result = convert_history_jobs(dir.path());
    EXPECT_TRUE(result.converted.empty());
    // A name outside the rule is passed over silently, not listed as a failure.
    EXPECT_TRUE(result.failed.empty());
    // The backup goes although no old.json stands beside it.
    EXPECT_FALSE(std::filesystem::exists(dir / "old.v1.bak"));
    // The history folder may be in the user's home: a ".bak" of another
    // name is the user's.
    EXPECT_EQ(read_file(dir / "notes.bak"), "x");
    EXPECT_TRUE(std::filesystem::exists(dir / "KEEP.BAK"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".bak"));
    EXPECT_EQ(read_file(dir / "a_b.json"), earlier(""));
}

TEST(HistoryConversion, ListsFailuresInIdOrderAndASecondPassConvertsNothing) {
    TempDir dir;
    // Written out of order, so the sorted failures below cannot come from the order of creation.
    for (const char* id : {"b", "a", "c"}) write_file(dir / (std::string(id) + ".json"), "[1]");
    write_file(dir / "z.json", earlier(""));
    auto first = convert_history_jobs(dir.path());
    ASSERT_EQ(first.failed.size(), 3u);
    EXPECT_EQ(first.failed[0].id, "a");
    EXPECT_EQ(first.failed[1].id, "b");
    EXPECT_EQ(first.failed[2].id, "c");
    // The three failures do not keep z from being converted in the same pass.
    EXPECT_EQ(first.converted, std::vector<std::string>{"z"});
    EXPECT_TRUE(std::filesystem::exists(dir / "z.v1.bak"));
    // z now carries version 2 and is skipped, while its backup from the first pass is removed. The
    // broken files were left unchanged, so they fail again.
    auto second = convert_history_jobs(dir.path());
    EXPECT_TRUE(second.converted.empty());
    EXPECT_EQ(second.failed.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir / "z.v1.bak"));
}

TEST(HistoryConversion, FailedWriteKeepsTheFileAndItsBackup) {
    TempDir dir;
    write_file(dir / "7.json", earlier(""));
    // A folder where the atomic writer's temporary file must go.
    std::filesystem::create_directory(dir / "7.json.tmp");
    // With a file inside, the folder cannot be cleared by a plain remove, so the write is bound to
    // fail.
    write_file(dir / "7.json.tmp" / "x", "");
    auto result = convert_history_jobs(dir.path());
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(read_file(dir / "7.json"), earlier(""));
    // The backup is made before the new content is written, so a failure at that point leaves two
    // copies of the original.
    EXPECT_EQ(read_file(dir / "7.v1.bak"), earlier(""));
}

TEST(HistoryConversion, MissingFolderGivesNothing) {
    TempDir dir;
    auto result = convert_history_jobs(dir / "none");
    // A missing folder counts as an empty history, not as an error.
    EXPECT_TRUE(result.converted.empty());
    EXPECT_TRUE(result.failed.empty());
}

TEST(HistoryConversion, BackupPathUsesTheStem) {
    // The number passed in becomes the "v1" part, and the ending replaces ".json" instead of
    // following it.
    EXPECT_EQ(backup_path("/h/jobs/12-1.json", 1), std::filesystem::path("/h/jobs/12-1.v1.bak"));
}

}  // namespace
}  // namespace tessaline::history
