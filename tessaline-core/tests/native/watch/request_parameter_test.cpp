/*
 * Checks how request_parameter picks the value of "path" from a request's body and query. A
 * non-empty text in a JSON object body wins, anything else in the body falls back to the query,
 * and with neither the result is an empty text.
 */
#include "native/watch/request_parameter.hpp"

#include <gtest/gtest.h>

namespace tessaline::native {
namespace {

struct ParameterCase {
    const char* label;
    std::string body;
    QueryParameters query;
    std::string expected;
};

class RequestParameter : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(RequestParameter, TakesATextOfTheBodyOverTheQuery) {
    EXPECT_EQ(request_parameter(GetParam().body, GetParam().query, "path"), GetParam().expected);
}

const QueryParameters kQuery = {{"path", "other"}};

INSTANTIATE_TEST_SUITE_P(
    Table, RequestParameter,
    ::testing::Values(ParameterCase{"query_only", "", kQuery, "other"},
                      ParameterCase{"body_wins", R"({"path":"parts"})", kQuery, "parts"},
                      ParameterCase{"body_without_query", R"({"path":"parts"})", {}, "parts"},
                      ParameterCase{"empty_text_in_body", R"({"path":""})", kQuery, "other"},
                      ParameterCase{"number_in_body", R"({"path":5})", kQuery, "other"},
                      ParameterCase{"null_in_body", R"({"path":null})", kQuery, "other"},
                      ParameterCase{"other_member", R"({"file":"a.nc"})", kQuery, "other"},
                      ParameterCase{"body_not_an_object", R"(["path"])", kQuery, "other"},
                      ParameterCase{"body_not_json", "path=parts", kQuery, "other"},
                      ParameterCase{"body_with_trailing_bytes", R"({"path":"parts"}x)", kQuery, "other"},
                      ParameterCase{"empty_query_value", "", {{"path", ""}}, ""},
                      ParameterCase{"nothing", "", {}, ""},
                      ParameterCase{"unicode_text", R"({"path":"pi\u00e8ces"})", {}, "pi\xC3\xA8" "ces"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessaline::native
