/*
 * Checks how job errors are put together and how a document's version is judged before the rest is
 * read. The helpers take an error and return it with one more detail, so calls can be chained.
 * Jobs and surface maps follow different rules: a job without a usable version is refused, whereas
 * a surface map is refused only when its version is a number that is too high.
 */
#include "tessaline/job/job_error.hpp"

#include <gtest/gtest.h>

#include "json_parse.hpp"
#include "tessaline/json/reader.hpp"

namespace tessaline::job {
namespace {

using testing::parse;

// The operation name and the reason are woven into the message and also kept apart as details, so
// a client can use them without taking the sentence to pieces. Iteration gives `detail` before
// `operation` because d sorts before o.
TEST(JobError, InvalidParamsKeepsDetailsInByteOrder) {
    const JobError error = invalid_params("grid", "columns and rows go from 1 to 20");
    EXPECT_EQ(error.code_text(), "invalidParams");
    EXPECT_EQ(error.message, "This change is not valid (grid: columns and rows go from 1 to 20).");
    ASSERT_EQ(error.details.size(), 2u);
    EXPECT_EQ(error.details.begin()->first, "detail");
    EXPECT_EQ(std::next(error.details.begin())->first, "operation");
    EXPECT_EQ(error.details.at("operation"), json::Value("grid"));
}

// Details are keyed by name: the second `line` overwrites 3 with 7 and the size stays 1.
TEST(JobError, SettingADetailAgainReplacesIt) {
    JobError error = with_detail(JobError{}, "line", json::Value(3u));
    error = with_detail(std::move(error), "line", json::Value(7u));
    EXPECT_EQ(error.details.size(), 1u);
    EXPECT_EQ(error.details.at("line"), json::Value(7u));
    const std::string text = "G0 X1";
    error = with_text(std::move(error), "text", text);
    EXPECT_EQ(error.details.at("text"), json::Value("G0 X1"));
    EXPECT_EQ(with_version(JobError{}, 2).details.at("version"), json::Value(2u));
}

TEST(DocumentVersion, TheVersionRule) {
    struct Case {
        const char* document;
        // An empty version marks a row that must fail; `message` is compared only for those rows.
        std::optional<std::uint32_t> version;
        const char* message;
    };
    // The two large numbers mark the border of 32 bits: 4294967295 still fits and is reported as
    // newer, 4294967296 does not and counts as no version. 1.0 and 1e0 equal one but are floating
    // point, so they are refused.
    const Case cases[] = {
        {R"({"version":1})", 1, ""},
        {R"({"version":0})", 0, ""},
        {R"({"version":1.0})", std::nullopt, "This job has no version."},
        {R"({"version":"1"})", std::nullopt, "This job has no version."},
        {R"({"version":-1})", std::nullopt, "This job has no version."},
        {R"({"version":1e0})", std::nullopt, "This job has no version."},
        {R"({"version":null})", std::nullopt, "This job has no version."},
        {R"({"version":4294967296})", std::nullopt, "This job has no version."},
        {R"({})", std::nullopt, "This job has no version."},
        {R"([1])", std::nullopt, "This job has no version."},
        {R"("job")", std::nullopt, "This job has no version."},
        {R"({"version":2})", std::nullopt, "This job is version 2; this server reads up to version 1. Update it."},
        {R"({"version":4294967295})", std::nullopt,
         "This job is version 4294967295; this server reads up to version 1. Update it."},
    };
    for (const Case& c : cases) {
        // The second argument is the noun used in the messages, here "This job".
        const auto version = read_document_version(parse(c.document), "job");
        if (c.version) {
            ASSERT_TRUE(version.has_value()) << c.document;
            EXPECT_EQ(*version, *c.version);
            continue;
        }
        ASSERT_FALSE(version.has_value()) << c.document;
        EXPECT_EQ(version.error().message, c.message) << c.document;
        if (version.error().code == JobErrorCode::NewerVersion) {
            ASSERT_EQ(version.error().details.size(), 1u);
            EXPECT_TRUE(version.error().details.contains("version"));
        } else {
            EXPECT_EQ(version.error().code_text(), "invalidDocument");
            EXPECT_TRUE(version.error().details.empty());
        }
    }
}

// 4294967296 is a newer version here, though a job with that number has none. The message lacks
// the advice to update and no detail is attached, while a text version or an array passes this
// check.
TEST(DocumentVersion, SurfaceMapsSayNoMoreThanTheirVersion) {
    auto newer = check_surface_map_version(parse(R"({"version":4294967296})"));
    ASSERT_FALSE(newer.has_value());
    EXPECT_EQ(newer.error().code, JobErrorCode::NewerVersion);
    EXPECT_EQ(newer.error().message, "This surface map is version 4294967296; this server reads up to version 1.");
    EXPECT_TRUE(newer.error().details.empty());
    EXPECT_TRUE(check_surface_map_version(parse(R"({"version":"9"})")).has_value());
    EXPECT_TRUE(check_surface_map_version(parse(R"([])")).has_value());
}

}  // namespace
}  // namespace tessaline::job
