/*
 * Checks how an exact read builds on single reads, using a reader that plays back scripted chunks
 * and errors. Interruptions are retried, while time-outs and a premature end reach the caller.
 */
#include "cnc/controller/transport.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cnc::controller {
namespace {

using testing::ScriptedReader;

TEST(ByteReader, ReadExactRetriesInterruptionsAndFailsAtTheEnd) {
    ScriptedReader reader({std::string("ab"), io::io_error(io::IoErrorKind::Interrupted), std::string("cd")});
    std::uint8_t buffer[4];
    ASSERT_TRUE(reader.read_exact(buffer));
    EXPECT_EQ(std::string(buffer, buffer + 4), "abcd");

    // Two bytes for a four-byte buffer: running out of data midway is an error, not a short
    // success.
    ScriptedReader short_reader({std::string("ab")});
    auto result = short_reader.read_exact(buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, io::IoErrorKind::UnexpectedEof);
}

TEST(ByteReader, ReadExactPassesATimeOutUp) {
    ScriptedReader reader({io::io_error(io::IoErrorKind::TimedOut)});
    std::uint8_t buffer[1];
    auto result = reader.read_exact(buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, io::IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace cnc::controller
