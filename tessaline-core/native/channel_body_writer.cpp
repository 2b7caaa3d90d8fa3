/*
 * Gathers a producer's bytes in one buffer and moves them as body items into a bounded queue,
 * whose other end channel_body gives to the response. Writing calls flush once the buffer is large
 * enough. Both fail and close drop what is still buffered, so a producer that ends normally must
 * flush before it closes.
 */
#include "native/channel_body_writer.hpp"

namespace tessaline::native {

cnc::io::IoResult<std::size_t> ChannelBodyWriter::write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kBodyChunkSize) {
        // The whole buffer goes out, not cut to size: 65000 bytes held plus 10000 written leave as
        // one chunk of 75000.
        auto flushed = flush();
        if (!flushed) return std::unexpected(std::move(flushed.error()));
    }
    return bytes.size();
}

cnc::io::IoResult<std::size_t> ChannelBodyWriter::write_vectored(std::span<const std::string_view> slices) {
    for (auto slice : slices)
        if (!slice.empty()) return write(slice);
    if (buffer_.size() >= kBodyChunkSize) {
        auto flushed = flush();
        if (!flushed) return std::unexpected(std::move(flushed.error()));
    }
    return 0;
}

cnc::io::IoResult<void> ChannelBodyWriter::flush() {
    if (buffer_.empty()) return {};
    // The exchange empties the buffer before the result is known, so a failed hand-over is not
    // tried again.
    if (!sender_.send_blocking(http::BodyItem(std::exchange(buffer_, {}))))
        return cnc::io::io_error(cnc::io::IoErrorKind::Other, "the app went away");
    return {};
}

void ChannelBodyWriter::fail(std::string reason) {
    buffer_.clear();
    sender_.send_blocking(http::BodyItem(std::unexpected(Error(std::move(reason)))));
}

void ChannelBodyWriter::close() {
    buffer_.clear();
    sender_ = {};
}

std::pair<ChannelBodyWriter, std::shared_ptr<http::ChannelBodyStream>> channel_body() {
    auto [sender, receiver] = bounded_queue<http::BodyItem>(kBodyChannelCapacity);
    return {ChannelBodyWriter(std::move(sender)), std::make_shared<http::ChannelBodyStream>(std::move(receiver))};
}

}  // namespace tessaline::native
