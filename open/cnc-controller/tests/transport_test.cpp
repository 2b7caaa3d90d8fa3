#include "cnc/controller/transport.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cnc::controller {
namespace {

// A reader that plays back a script of read results.
class ScriptedReader : public ByteReader {
public:
    explicit ScriptedReader(std::deque<IoResult<std::string>> script) : script_(std::move(script)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (script_.empty()) return 0;
        auto step = std::move(script_.front());
        script_.pop_front();
        if (!step) return std::unexpected(step.error());
        std::size_t n = std::min(buffer.size(), step->size());
        std::copy_n(step->begin(), n, buffer.begin());
        return n;
    }

private:
    std::deque<IoResult<std::string>> script_;
};

TEST(ByteReader, ReadExactRetriesInterruptionsAndFailsAtTheEnd) {
    ScriptedReader reader({std::string("ab"), io_error(IoErrorKind::Interrupted), std::string("cd")});
    std::uint8_t buffer[4];
    ASSERT_TRUE(reader.read_exact(buffer));
    EXPECT_EQ(std::string(buffer, buffer + 4), "abcd");

    ScriptedReader short_reader({std::string("ab")});
    auto result = short_reader.read_exact(buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(ByteReader, ReadExactPassesATimeOutUp) {
    ScriptedReader reader({io_error(IoErrorKind::TimedOut)});
    std::uint8_t buffer[1];
    auto result = reader.read_exact(buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace cnc::controller
