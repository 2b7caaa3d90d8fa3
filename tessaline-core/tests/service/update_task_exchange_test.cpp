/*
 * Checks the two small JSON files through which a server and the update task talk: request.json,
 * which asks for an install, and result.json, which answers it. Requests are written and read
 * back, then hand-made files go through the reader to pin the order of its checks and the exact
 * error texts. The capped copy is held to its byte limit, and results go through writer, file and
 * reader. Tests that touch files work in a TempDir of their own, so no state passes between them.
 */
#include "service/update_task_exchange.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

TEST(InstallRequestFile, IsCompactWithAFreshUuidAndReadsBack) {
    TempDir dir;
    // None of these three folders exists yet, so the write has to make the whole chain itself.
    auto staging = dir / "data" / "update" / "staging";
    auto id = write_install_request(staging, "0.6.1");
    ASSERT_TRUE(id) << id.error().message();
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID;
    // regex_match needs the whole id to fit, not a part of it.
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    // The doubled braces are fmt's escape for single ones, so the file must hold
    // {"id":"...","version":"0.6.1"} with no spaces and no final line feed.
    EXPECT_EQ(read_file(staging / "request.json"), fmt::format(R"({{"id":"{}","version":"0.6.1"}})", *id));

    // A second request for the same version replaces the first and gets a new id. The id is what
    // ties a result to its request, so reusing it would let an old answer pass for a new one.
    auto again = write_install_request(staging, "0.6.1");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *id);
    auto request = read_install_request(staging);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->id, *again);
    EXPECT_EQ(request->version, "0.6.1");
}

TEST(InstallRequestFile, AFolderThatCannotBeMadeIsTheSystemsError) {
    TempDir dir;
    // A plain file where a parent folder is needed makes creating the folder fail with ENOTDIR.
    write_file(dir / "file", "x");
    auto id = write_install_request(dir / "file" / "staging", "0.6.1");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), std::error_code(ENOTDIR, std::generic_category()).message());
}

struct RequestCase {
    const char* name;
    std::string bytes;
    // "{}" stands for the path of request.json; empty means the request reads.
    std::string error;
};

// One bytes-to-error pair per case: the bytes become request.json, and the reader must give
// exactly that error or none.
class RequestReader : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestReader, ChecksInOrder) {
    TempDir dir;
    write_file(dir / "request.json", GetParam().bytes);
    auto request = read_install_request(dir.path());
    if (GetParam().error.empty()) {
        ASSERT_TRUE(request) << request.error();
        return;
    }
    ASSERT_FALSE(request);
    // The format string is known only at run time, hence fmt::runtime. fmt ignores an unused
    // argument, so texts without "{}" pass through unchanged; a literal brace in a case's text
    // would have to be doubled.
    EXPECT_EQ(request.error(), fmt::format(fmt::runtime(GetParam().error), (dir / "request.json").string()));
}

// Builds a sound request of exactly size bytes. The opening text has 37 characters and the closing
// quote and brace 2, so 4096 gives 4057 times 'x'. The size must be at least 39, because the
// subtraction is unsigned and would wrap below that.
std::string padded_request(std::size_t size) {
    std::string text = R"({"id":"a-1","version":"1.2.3","pad":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
}

// The limits are inclusive: 4096 bytes and an id of 64 characters read, one more of either is
// refused. Version65Characters is 6 characters of "1.2.3-" plus 59 times 'b'.
// BadIdBeforeBadVersion has both members wrong and fixes that the id is reported first. Columns
// count from 1: {"id":"a"} ends at column 10, where the missing version is noticed, and the 7 in
// {"id":7 stands at column 7. The padded cases also show that an unknown member is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReader,
    ::testing::Values(
        RequestCase{"Exactly4096Bytes", padded_request(4096), ""},
        RequestCase{"Bytes4097", padded_request(4097), "{} is larger than expected"},
        RequestCase{"IdWithASpace", R"({"id":"a b","version":"1.2.3"})", "request: malformed id"},
        RequestCase{"Id65Characters", fmt::format(R"({{"id":"{}","version":"1.2.3"}})", std::string(65, 'a')),
                    "request: malformed id"},
        RequestCase{"Id64Characters", fmt::format(R"({{"id":"{}","version":"1.2.3"}})", std::string(64, 'a')), ""},
        RequestCase{"EmptyId", R"({"id":"","version":"1.2.3"})", "request: malformed id"},
        RequestCase{"IdWithUnderscore", R"({"id":"a_b","version":"1.2.3"})", "request: malformed id"},
        RequestCase{"VersionWithoutPatch", R"({"id":"a","version":"1.2"})", "request: 1.2 is not a version"},
        RequestCase{"VersionWithPreReleaseAndBuild", R"({"id":"a","version":"1.2.3-beta.1+build.5"})", ""},
        RequestCase{"VersionWithASlash", R"({"id":"a","version":"1.2.3/x"})", "request: 1.2.3/x is not a version"},
        RequestCase{"Version65Characters",
                    fmt::format(R"({{"id":"a","version":"1.2.3-{}"}})", std::string(59, 'b')),
                    fmt::format("request: 1.2.3-{} is not a version", std::string(59, 'b'))},
        RequestCase{"BadIdBeforeBadVersion", R"({"id":" ","version":"x"})", "request: malformed id"},
        RequestCase{"MissingVersion", R"({"id":"a"})", "request: missing field `version` at line 1 column 10"},
        RequestCase{"IdNotAString", R"({"id":7,"version":"1.2.3"})",
                    "request: invalid type: integer `7`, expected a string at line 1 column 7"},
        RequestCase{"NotJson", "nope", "request: expected ident at line 1 column 2"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(RequestReader, AMissingFileIsItsPathAndTheSystemsText) {
    TempDir dir;
    // The folder exists but is empty, so the error comes from opening the file and carries its
    // full path, unlike the "request: ..." errors about its content.
    auto request = read_install_request(dir.path());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), fmt::format("{}: {}", (dir / "request.json").string(),
                                           std::error_code(ENOENT, std::generic_category()).message()));
}

struct NotPlainCase {
    const char* name;
    // Puts something other than a plain file at request; elsewhere is a sound request to link to.
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(const fs::path& request, const fs::path& elsewhere);
};

class RequestNotPlain : public ::testing::TestWithParam<NotPlainCase> {};

// A link is refused even when it names a sound request: the task runs with
// the highest rights and must read only what lies in its folder.
TEST_P(RequestNotPlain, IsRefused) {
    TempDir dir;
    // With sound content behind the link, a reader that followed it would succeed, so the test
    // fails as soon as links are followed.
    write_file(dir / "elsewhere.json", R"({"id":"a","version":"1.2.3"})");
    GetParam().make(dir / "request.json", dir / "elsewhere.json");
    auto request = read_install_request(dir.path());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), fmt::format("{} is not a plain file", (dir / "request.json").string()));
}

// LinkToAFolder points at the temporary folder itself. DanglingLink names a file that is never
// made, yet the expected text is the same and not the system's "no such file": the check must look
// at the link, not at its target.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestNotPlain,
    ::testing::Values(NotPlainCase{"Folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r); }},
                      NotPlainCase{"LinkToAFile", [](const fs::path& r, const fs::path& e) { fs::create_symlink(e, r); }},
                      NotPlainCase{"LinkToAFolder",
                                   [](const fs::path& r, const fs::path& e) { fs::create_directory_symlink(e.parent_path(), r); }},
                      NotPlainCase{"DanglingLink",
                                   [](const fs::path& r, const fs::path& e) { fs::create_symlink(e.string() + ".gone", r); }}),
    [](const ::testing::TestParamInfo<NotPlainCase>& info) { return std::string(info.param.name); });

TEST(CappedCopy, WritesTheBytesAndNamesTheTargetWhenItCannot) {
    TempDir dir;
    write_file(dir / "manifest.json", "{}");
    // The cap equals the size of "{}", 2 bytes, so a file exactly at the limit is still copied.
    // The call also hands back the text it copied, which saves the caller a second read.
    auto copied = copy_capped_file(dir / "manifest.json", dir / "copy.json", 2);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, "{}");
    EXPECT_EQ(read_file(dir / "copy.json"), "{}");

    // The source is fine here and the target's folder is missing, so the error has to name the
    // target.
    auto failed = copy_capped_file(dir / "manifest.json", dir / "missing" / "copy.json", 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("{}: {}", (dir / "missing" / "copy.json").string(),
                                          std::error_code(ENOENT, std::generic_category()).message()));
    // One byte over the cap names the source instead, and no target may be left behind.
    auto large = copy_capped_file(dir / "manifest.json", dir / "other.json", 1);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), fmt::format("{} is larger than expected", (dir / "manifest.json").string()));
    EXPECT_FALSE(fs::exists(dir / "other.json"));
}

TEST(TaskResultFile, IsIndentedWithoutAFinalLineFeedAndLeavesOutANoneReason) {
    // A missing reason drops the whole member, whereas a missing id or version, as in the next
    // check, is written as null.
    EXPECT_EQ(task_result_json({"a-1", "0.6.1", TaskState::Installing, std::nullopt}),
              "{\n  \"id\": \"a-1\",\n  \"version\": \"0.6.1\",\n  \"state\": \"installing\"\n}");
    EXPECT_EQ(task_result_json({std::nullopt, std::nullopt, TaskState::Refused, "request: malformed id"}),
              "{\n  \"id\": null,\n  \"version\": null,\n  \"state\": \"refused\",\n  \"reason\": \"request: malformed id\"\n}");
    // An empty reason is still a reason and is written; only nullopt leaves the member out.
    EXPECT_EQ(task_result_json({"a", "1.0.0", TaskState::RolledBack, ""}),
              "{\n  \"id\": \"a\",\n  \"version\": \"1.0.0\",\n  \"state\": \"rolled-back\",\n  \"reason\": \"\"\n}");
}

TEST(TaskResultFile, SavesAtomicallyAndReadsBackEveryState) {
    TempDir dir;
    // The rounds share one result.json, so from the second on each save must also replace an
    // existing file.
    for (auto state : {TaskState::Refused, TaskState::Installing, TaskState::Installed, TaskState::RolledBack}) {
        TaskResult result{"id-1", "0.6.1", state, state == TaskState::Refused ? std::optional<std::string>("busy") : std::nullopt};
        ASSERT_TRUE(save_task_result(result, dir / "result.json"));
        EXPECT_EQ(read_task_result(dir / "result.json"), result) << task_state_text(state);
        // A leftover .tmp file would mean the save did not end by moving it onto result.json.
        EXPECT_FALSE(fs::exists(dir / "result.json.tmp"));
    }
}

struct ResultCase {
    const char* name;
    std::string bytes;
    // What the reader must return; nullopt when the bytes are no usable answer.
    std::optional<TaskResult> read;
};

class TaskResultReader : public ::testing::TestWithParam<ResultCase> {};

TEST_P(TaskResultReader, ReadsOnlyAnAnswerToARequest) {
    TempDir dir;
    write_file(dir / "result.json", GetParam().bytes);
    EXPECT_EQ(read_task_result(dir / "result.json"), GetParam().read);
}

// A null reason reads the same as a missing one. The version is not checked for its form, since
// "1" is accepted, but the state must match exactly, capitals included. NullId is what the task
// writes for a malformed request; it belongs to no request and so reads as none. TooLarge is sound
// JSON whose padding alone is 4096 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskResultReader,
    ::testing::Values(
        ResultCase{"NoReason", R"({"id":"a","version":"1.0.0","state":"installed"})",
                   TaskResult{"a", "1.0.0", TaskState::Installed, std::nullopt}},
        ResultCase{"NullReason", R"({"id":"a","version":"1.0.0","state":"refused","reason":null})",
                   TaskResult{"a", "1.0.0", TaskState::Refused, std::nullopt}},
        ResultCase{"OtherMembersSkipped", R"({"x":1,"id":"a","version":"1","state":"rolled-back","reason":"r"})",
                   TaskResult{"a", "1", TaskState::RolledBack, "r"}},
        ResultCase{"NullId", R"({"id":null,"version":null,"state":"refused","reason":"request: malformed id"})",
                   std::nullopt},
        ResultCase{"MissingState", R"({"id":"a","version":"1.0.0"})", std::nullopt},
        ResultCase{"UnknownState", R"({"id":"a","version":"1.0.0","state":"done"})", std::nullopt},
        ResultCase{"StateInCapitals", R"({"id":"a","version":"1.0.0","state":"Installed"})", std::nullopt},
        ResultCase{"Truncated", R"({"id":"a","version":"1.0.0","sta)", std::nullopt},
        ResultCase{"TooLarge", fmt::format(R"({{"id":"a","version":"1","state":"installed","p":"{}"}})", std::string(4096, 'x')),
                   std::nullopt}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// The waiting side polls this path before the task has written, so a missing file has to be an
// ordinary "nothing yet" and not an error.
TEST(TaskResultReader, AMissingFileOrAFolderIsNone) {
    TempDir dir;
    EXPECT_EQ(read_task_result(dir / "result.json"), std::nullopt);
    fs::create_directory(dir / "result.json");
    EXPECT_EQ(read_task_result(dir / "result.json"), std::nullopt);
}

}  // namespace
}  // namespace tessaline
