#pragma once
// The byte writer a producer on the blocking pool writes a streamed response
// into: it gathers at least 65536 bytes before it hands them over as one
// chunk, and a full queue blocks the producer, so a slow app slows the
// producer down instead of letting chunks pile up. Once the response is gone
// (the app closed it or its connection), the next hand-over fails with
// "the app went away" and the producer stops.

#include "http/body.hpp"
#include "runtime/channel.hpp"

#include <cnc/io/byte_stream.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::native {

// Chunks waiting between a producer and its response at most.
inline constexpr std::size_t kBodyChannelCapacity = 8;
inline constexpr std::size_t kBodyChunkSize = 65536;

// Only for a thread of the blocking pool: hand-overs block it.
class ChannelBodyWriter final : public cnc::io::ByteWriter {
public:
    explicit ChannelBodyWriter(QueueSender<http::BodyItem> sender) : sender_(std::move(sender)) {}

    // Takes every byte; hands over once the buffer holds a chunk.
    cnc::io::IoResult<std::size_t> write(std::string_view bytes);
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        return write(cnc::io::text_of(bytes));
    }
    // The first non-empty slice, as `write`; the others are left for the
    // next call. None gives 0.
    cnc::io::IoResult<std::size_t> write_vectored(std::span<const std::string_view> slices);
    // Hands over what is buffered, waiting for room; nothing when empty.
    cnc::io::IoResult<void> flush() override;

    // Ends the body with a failure, so the app sees the transfer cut. The
    // writer is of no more use afterwards.
    void fail(std::string reason);

    // Lets go of the queue, without a last hand-over: the body ends once no
    // writer holds it.
    void close();

private:
    std::string buffer_;
    QueueSender<http::BodyItem> sender_;
};

// A new queue of `kBodyChannelCapacity`: the writer for the producer, the
// stream for the response.
std::pair<ChannelBodyWriter, std::shared_ptr<http::ChannelBodyStream>> channel_body();

}  // namespace tessaline::native
