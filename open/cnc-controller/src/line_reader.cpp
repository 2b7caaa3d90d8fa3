/*
 * Cuts a byte stream into raw lines that keep their endings, whether LF, CR or CR LF. fill hands
 * out the unread part of one buffer and asks the source for more only when that part is used up;
 * read_raw_line copies from it and consumes what it took. An empty fill means the stream has
 * ended, and after that, or after an error, done_ makes later calls return nullopt.
 */
#include "cnc/controller/line_reader.hpp"

#include <algorithm>

namespace cnc::controller {

LineReader::LineReader(std::unique_ptr<io::ByteReader> source, std::size_t capacity)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(capacity, 1)) {}

io::IoResult<std::span<const std::uint8_t>> LineReader::fill() {
    // Unread bytes are handed out first, since a new read would overwrite them.
    if (start_ >= end_) {
        start_ = end_ = 0;
        for (;;) {
            auto n = source_->read(buffer_);
            if (!n) {
                if (n.error().kind == io::IoErrorKind::Interrupted) continue;
                return std::unexpected(n.error());
            }
            end_ = std::min(*n, buffer_.size());
            break;
        }
    }
    return std::span<const std::uint8_t>(buffer_.data() + start_, end_ - start_);
}

io::IoResult<std::optional<std::vector<std::uint8_t>>> read_raw_line(LineReader& reader) {
    if (reader.done_) return std::nullopt;
    std::vector<std::uint8_t> line;
    for (;;) {
        auto available = reader.fill();
        if (!available) {
            // The bytes gathered for the unfinished line are dropped with the error.
            reader.done_ = true;
            return std::unexpected(available.error());
        }
        if (!line.empty() && line.back() == '\r') {
            // A CR ends the line; an LF right after it, even one that only
            // arrives with the next fill, belongs to the same line.
            if (!available->empty() && available->front() == '\n') {
                line.push_back('\n');
                reader.consume(1);
            }
            return line;
        }
        if (available->empty()) {
            // The last line may lack an ending or be empty; the call after it returns nullopt.
            reader.done_ = true;
            return line;
        }
        auto stop = std::find_if(available->begin(), available->end(), [](std::uint8_t b) { return b == '\n' || b == '\r'; });
        if (stop == available->end()) {
            line.insert(line.end(), available->begin(), available->end());
            reader.consume(available->size());
            continue;
        }
        const std::uint8_t ending = *stop;
        const auto count = static_cast<std::size_t>(stop - available->begin()) + 1;
        line.insert(line.end(), available->begin(), available->begin() + count);
        reader.consume(count);
        // After a CR the loop goes round once more, so the line is returned only when the next
        // fill shows whether an LF follows.
        if (ending == '\n') return line;
    }
}

}  // namespace cnc::controller
