/*
 * Checks how a response body is gathered into chunks and passed through a bounded queue to the
 * response that sends it. Writes collect in a buffer, which is handed over as one chunk once it
 * holds 64 KiB or more, and a flush hands over what is left. The table counts chunks on one
 * thread; the later tests cover a receiver that has gone and a producer that must wait for a slow
 * one.
 */
#include "native/channel_body_writer.hpp"

#include "tests/runtime/run_coro.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::native {
namespace {

// Every item the writer handed over, once it is gone: chunk sizes, and
// "error: <text>" for a failure.
std::vector<std::string> handed_over(QueueReceiver<http::BodyItem>& items) {
    // Takes what is in the queue without waiting, so it can be called between writes and shows
    // just the chunks handed over since the last call.
    std::vector<std::string> out;
    while (auto item = items.try_recv()) {
        if (*item)
            out.push_back(std::to_string((*item)->size()));
        else
            out.push_back("error: " + item->error().message());
    }
    return out;
}

struct WriterCase {
    // Becomes part of the test's name, so it must be unique and made of characters that are valid
    // in an identifier.
    std::string name;
    std::vector<std::vector<std::size_t>> writes;  // each write: one or more slices of that many bytes
    std::vector<std::string> after_writes;         // what was handed over before the final flush
    std::vector<std::string> after_flush;          // and after it
};

class ChannelBodyWriting : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ChannelBodyWriting, HandsOverChunksOfAtLeast64KiB) {
    const auto& c = GetParam();
    // Room for far more chunks than a row makes. Writer and receiver share one thread here, so a
    // full queue would block the test for good.
    auto [sender, receiver] = bounded_queue<http::BodyItem>(64);
    ChannelBodyWriter writer(std::move(sender));
    for (const auto& write : c.writes) {
        std::vector<std::string> texts;
        for (auto size : write) texts.emplace_back(size, 'x');
        // One slice goes through write, more than one through write_vectored, which leaves the
        // table in charge of which call is tested.
        if (texts.size() == 1) {
            auto n = writer.write(texts[0]);
            ASSERT_TRUE(n);
            // The full size is reported even when the bytes are only buffered.
            EXPECT_EQ(*n, write[0]);
        } else {
            // The slices are views, so the texts must stay alive until the call returns.
            std::vector<std::string_view> slices(texts.begin(), texts.end());
            auto n = writer.write_vectored(slices);
            ASSERT_TRUE(n);
            // A vectored write may take less than it was given: for slices of 0, 10 and 20 bytes
            // it reports 10, and the caller would have to offer the other 20 again. With nothing
            // but empty slices it reports 0.
            std::size_t first = 0;
            for (auto size : write)
                if (size > 0) {
                    first = size;
                    break;
                }
            EXPECT_EQ(*n, first);
        }
    }
    // Draining here separates the chunks that went out on their own from those that needed the
    // flush.
    EXPECT_EQ(handed_over(receiver), c.after_writes);
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(handed_over(receiver), c.after_flush);
}

// 65536 is the threshold, not a maximum. 40000 bytes stay buffered, and adding 30000 sends all
// 70000 as one chunk without cutting it at 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelBodyWriting,
    ::testing::Values(
        WriterCase{"ASmallBodyIsOneChunkAtTheFinalFlush", {{100}, {200}}, {}, {"300"}},
        WriterCase{"ExactlyOneChunkGoesAtOnce", {{65536}}, {"65536"}, {}},
        WriterCase{"OneByteMoreWaitsForTheNextFlush", {{65536}, {1}}, {"65536"}, {"1"}},
        WriterCase{"ALargeWriteIsOneLargeChunk", {{200000}}, {"200000"}, {}},
        WriterCase{"BuffersAddUpToAChunk", {{40000}, {30000}, {5}}, {"70000"}, {"5"}},
        WriterCase{"VectoredTakesOnlyTheFirstNonEmptySlice", {{0, 10, 20}}, {}, {"10"}},
        WriterCase{"VectoredWithOnlyEmptySlicesWritesNothing", {{0, 0}}, {}, {}},
        WriterCase{"AFlushWithNothingBufferedSendsNoEmptyChunk", {}, {}, {}}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

TEST(ChannelBodyWriter, AGoneResponseFailsTheNextHandOverWithTheAppWentAway) {
    auto [sender, receiver] = bounded_queue<http::BodyItem>(kBodyChannelCapacity);
    ChannelBodyWriter writer(std::move(sender));
    // Ten bytes are far below the threshold, so the queue has not been touched when the receiver
    // goes.
    ASSERT_TRUE(writer.write(std::string(10, 'x')));
    { auto gone = std::move(receiver); }
    ASSERT_TRUE(writer.write(std::string(10, 'x')));  // only buffered
    // The flush tries to hand over the 20 buffered bytes and is the first call that can notice the
    // loss.
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "the app went away");
    // Large enough to be handed over at once, so this write meets the closed queue itself.
    auto written = writer.write(std::string(70000, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "the app went away");
}

TEST(ChannelBodyWriter, AFullQueueHoldsTheProducerUntilTheResponseTakesAChunk) {
    auto [writer, stream] = channel_body();
    std::atomic<int> handed{0};
    // Needs its own thread: one chunk more than the queue holds blocks the producer until the
    // reader below takes one.
    std::thread producer([&writer, &handed] {
        for (std::size_t i = 0; i < kBodyChannelCapacity + 1; ++i) {
            ASSERT_TRUE(writer.write_all(std::string(kBodyChunkSize, 'x')));
            // Counted after the write has returned, so the total shows that the blocked write was
            // released too.
            ++handed;
        }
        // Goes through the same queue behind the chunks, so the reader gets all the data before it
        // sees the failure.
        writer.fail("the build failed");
        writer.close();  // while the reader's runtime is still there to be woken
    });
    // the last chunk and the failure can only go in once the reader makes room
    auto seen = tessaline::testing::run_coro([](std::shared_ptr<http::ChannelBodyStream> stream)
                                                 -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (;;) {
            // Three outcomes: an error, an empty value for the regular end, or a chunk. The error
            // ends the stream, so the loop does not ask again.
            auto piece = co_await stream->next();
            if (!piece) {
                seen.push_back("error: " + piece.error().message());
                co_return seen;
            }
            if (!*piece) co_return seen;
            seen.push_back(std::to_string((*piece)->size()));
        }
    }(stream));
    // The producer uses the writer and the counter by reference and must be finished before either
    // is checked or destroyed.
    producer.join();
    EXPECT_EQ(handed.load(), static_cast<int>(kBodyChannelCapacity + 1));
    // The capacity plus one chunks, and one entry for the failure.
    ASSERT_EQ(seen.size(), kBodyChannelCapacity + 2);
    EXPECT_EQ(seen.back(), "error: the build failed");
}

}  // namespace
}  // namespace tessaline::native
