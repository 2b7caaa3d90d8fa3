/*
 * Checks the HTTP reply built from the outcome of a macro request: an error becomes a status with
 * a msg sentence, and a JSON value becomes a 200 with that value as its body.
 */
#include "native/routes/macro_routes.hpp"

#include <gtest/gtest.h>

namespace tessaline::native {
namespace {

using machine::MacroError;
using machine::MacroErrorKind;

// For SaveFailed the error's own text is appended to the sentence after a colon; the other three
// kinds are tested with an empty text.
TEST(MacroReplies, ErrorsCarryTheirStatusAndSentence) {
    struct Case {
        MacroError error;
        int status;
        const char* body;
    } cases[] = {
        {{MacroErrorKind::NameEmpty, ""}, 400, R"({"msg":"The \"name\" parameter must not be empty"})"},
        {{MacroErrorKind::ContentEmpty, ""}, 400, R"({"msg":"The \"content\" parameter must not be empty"})"},
        {{MacroErrorKind::NotFound, ""}, 404, R"({"msg":"Not found"})"},
        {{MacroErrorKind::SaveFailed, "Is a directory"}, 500, R"({"msg":"Cannot save the macros: Is a directory"})"},
    };
    for (const auto& c : cases) {
        const http::Response reply = macro_reply(std::unexpected(c.error));
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.body);
    }
    const http::Response ok = macro_reply(json::Value(json::Object{{"err", nullptr}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"err":null})");
    EXPECT_EQ(ok.headers.find("content-type").value_or(""), "application/json");
}

}  // namespace
}  // namespace tessaline::native
