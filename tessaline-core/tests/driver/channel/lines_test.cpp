/*
 * Checks that DriverLineSplitter cuts a byte stream at each LF and at a byte limit, wherever the
 * chunk borders fall. cut() feeds the chunks in order and then calls finish(), keeping apart what
 * each of the two hands out. The test runs a table of inputs through it twice, first in the given
 * chunks and then byte by byte.
 */
#include "driver/channel/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

struct Cut {
    std::vector<std::string> lines;  // from the chunks
    std::vector<std::string> last;   // from the end of the stream
};

Cut cut(const std::vector<std::string>& chunks, std::size_t limit) {
    DriverLineSplitter splitter(limit);
    Cut out;
    // The line arrives as a view, so it is copied into a string here.
    for (const auto& chunk : chunks) splitter.feed(chunk, [&](std::string_view line) { out.lines.emplace_back(line); });
    splitter.finish([&](std::string_view line) { out.last.emplace_back(line); });
    return out;
}

TEST(DriverLineSplitter, CutsAtLineFeedsAndAtTheLimit) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::vector<std::string> last;
    };
    // a limit of 4 bytes, the LF included
    const Case cases[] = {
        {{}, {}, {}},
        {{"", ""}, {}, {}},
        {{"ab\ncd\n"}, {"ab\n", "cd\n"}, {}},
        {{"a", "b\n"}, {"ab\n"}, {}},
        {{"abc\n"}, {"abc\n"}, {}},
        {{"abc", "\n"}, {"abc\n"}, {}},
        {{"abcd\n"}, {"abcd", "\n"}, {}},
        {{"abcd", "\n"}, {"abcd", "\n"}, {}},
        {{"\n\n"}, {"\n", "\n"}, {}},
        {{"abcdefghij"}, {"abcd", "efgh"}, {"ij"}},
        {{"ab", "cdef"}, {"abcd"}, {"ef"}},
        {{"ab", "c\nd"}, {"abc\n"}, {"d"}},
        {{"x\r\n", "tail"}, {"x\r\n", "tail"}, {}},
        {{"no end"}, {"no e"}, {"nd"}},
    };
    // With the limit of 4, abcdefghij gives abcd and efgh from feed() and leaves ij for finish().
    // abcd and an LF give two lines, as the LF would be the fifth byte.
    for (const auto& c : cases) {
        std::string whole;
        for (const auto& chunk : c.chunks) whole += chunk;
        SCOPED_TRACE(::testing::PrintToString(c.chunks));
        const auto got = cut(c.chunks, 4);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.last, c.last);
        // the same bytes one at a time cut alike
        std::vector<std::string> bytes;
        for (char ch : whole) bytes.emplace_back(1, ch);
        const auto one_by_one = cut(bytes, 4);
        EXPECT_EQ(one_by_one.lines, c.lines);
        EXPECT_EQ(one_by_one.last, c.last);
    }
}

}  // namespace
}  // namespace tessaline
