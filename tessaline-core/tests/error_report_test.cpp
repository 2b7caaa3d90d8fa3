/*
 * Pins the exact text format_error_report makes from an Error's message and its causes, down to
 * the indents and the final newline.
 */
#include "error_report.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// A lone cause is only indented; from two on they are numbered from 0, and a further line of a
// cause starts below its text.
TEST(ErrorReport, LayoutByNumberOfCauses) {
    struct Case {
        Error error;
        std::string expected;
    } cases[] = {
        {Error("no machine driver"), "Error: no machine driver\n"},
        {Error("TLS certificate", {"disk full"}), "Error: TLS certificate\n\nCaused by:\n    disk full\n"},
        {Error("a", {"b\nsecond line"}), "Error: a\n\nCaused by:\n    b\n    second line\n"},
        {Error("a", {"b", "c\nmore"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n       more\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected);
}

TEST(ErrorReport, NumbersAreRightAlignedInFiveColumns) {
    std::vector<std::string> causes(12, "x");
    std::string text = format_error_report(Error("top", causes));
    // Four spaces precede 9 but three precede 10, which keeps the colons in one column.
    EXPECT_NE(text.find("\n    9: x\n   10: x\n   11: x\n"), std::string::npos);
}

}  // namespace
}  // namespace tessaline
