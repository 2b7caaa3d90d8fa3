/*
 * Checks how the JSON arguments of a G-code request become lines and variables. gcode_text_form
 * reduces a value to one text, and text_lines cuts that text into the lines worth sending; some
 * tests chain the two in that order. json_to_context separately turns an object into named
 * variables for expressions. No hub is needed, since each result depends on the parsed input
 * alone.
 */
#include "native/hub/gcode_text.hpp"

#include "tests/native/hub/hub_test_values.hpp"

#include <gtest/gtest.h>

#include <tessaline/json/reader.hpp>

#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

using Lines = std::vector<std::string>;


// The text is cut at line feeds, one trailing CR is taken off each piece, and blank pieces are
// dropped. So "G0\r\r\n" gives the piece "G0\r\r" and then the line "G0\r". Blankness only decides
// whether a line is kept; its outer spaces survive.
TEST(TextLines, SplitsAtLineFeedsAndSkipsBlankPieces) {
    const struct Case {
        const char* name;
        std::string text;
        Lines lines;
    } cases[] = {
        {"LF", "G0 X1\nG1 Y2", {"G0 X1", "G1 Y2"}},
        {"CRLF loses one CR", "G0 X1\r\nG1 Y2\r\n", {"G0 X1", "G1 Y2"}},
        {"a lone CR does not split", "G0 X1\rG1 Y2", {"G0 X1\rG1 Y2"}},
        {"only one CR is removed", "G0\r\r\n", {"G0\r"}},
        {"blank pieces", "\n  \n\t\r\nG0\n\n", {"G0"}},
        {"Unicode white space is blank", "\xC2\xA0\xE3\x80\x80\nG1", {"G1"}},
        {"kept lines are not trimmed", "  G0 X1  \n", {"  G0 X1  "}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(text_lines(c.text), c.lines) << c.name;
}

TEST(GcodeTextForm, JoinsListElementsWithLineFeeds) {
    EXPECT_EQ(text_lines(gcode_text_form(parsed(R"(["G0 X1", "", "  ", "G1 Y2\r"])"))), (Lines{"G0 X1", "G1 Y2"}));
    // The null element leaves no line behind, while the number and the boolean appear as their
    // JSON text.
    EXPECT_EQ(text_lines(gcode_text_form(parsed("[5, true, null]"))), (Lines{"5", "true"}));
    EXPECT_EQ(gcode_text_form(parsed(R"("G0\nG1")")), "G0\nG1");
    EXPECT_EQ(gcode_text_form(parsed("null")), "");
    EXPECT_EQ(gcode_text_form(parsed(R"({"a":1})")), R"({"a":1})");
}

// Keeps the context's own order, so comparing the result checks the order as well as the names.
std::vector<std::string> names(const cnc::gcode::ExpressionContext& context) {
    std::vector<std::string> out;
    for (const auto& entry : context) out.push_back(entry.name);
    return out;
}

// Byte order puts capitals before "_" and "_" before small letters, which fixes the indexes used
// below: "B" is 0, "Z" is 1 and "depth" is 4. "b" and "B" remain separate variables.
TEST(JsonToContext, SetsOneVariablePerMemberInByteOrder) {
    const auto context = json_to_context(parsed(R"({"depth": 2, "Z": "a", "_x": null, "b": true, "B": false})"));
    EXPECT_EQ(names(context), (std::vector<std::string>{"B", "Z", "_x", "b", "depth"}));
    EXPECT_TRUE(context[0].value.is_boolean());
    EXPECT_EQ(context[1].value.as_string(), "a");
    EXPECT_TRUE(context[2].value.is_null());
    EXPECT_EQ(context[4].value.as_number(), 2.0);
    // Values other than objects give an empty context instead of an error.
    EXPECT_TRUE(json_to_context(parsed("[1, 2]")).empty());
    EXPECT_TRUE(json_to_context(parsed("null")).empty());
}

TEST(JsonToContext, ConvertsNestedValues) {
    const auto context = json_to_context(parsed(R"({"a": {"b": [1, "two"]}, "n": 18446744073709551615})"));
    ASSERT_EQ(names(context), (std::vector<std::string>{"a", "n"}));
    ASSERT_TRUE(context[0].value.is_object());
    const auto& inner = context[0].value.as_object();
    ASSERT_EQ(names(inner), std::vector<std::string>{"b"});
    const auto& b = inner[0].value.as_array();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].as_number(), 1.0);
    EXPECT_EQ(b[1].as_string(), "two");
    // This is 2^64 - 1, beyond the signed 64-bit range. A double cannot hold it exactly, but the
    // expected literal rounds the same way, so the equality holds.
    EXPECT_EQ(context[1].value.as_number(), 18446744073709551615.0);
}

}  // namespace
}  // namespace tessaline::hub
