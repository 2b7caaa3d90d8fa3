/*
 * Opens a program as a line reader over one continuous byte stream: the source's bytes, then a
 * fixed suffix. If the source cannot be opened, its error is returned and no reader is built.
 */
#include "cnc/controller/program_reader.hpp"

#include <algorithm>
#include <cstring>

namespace cnc::controller {

namespace {

// The source's bytes, then the fixed suffix.
class SuffixedReader final : public io::ByteReader {
public:
    SuffixedReader(std::unique_ptr<io::ByteReader> source, std::string_view suffix)
        : source_(std::move(source)), suffix_(suffix) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return 0;
        if (source_) {
            auto n = source_->read(buffer);
            // An error leaves the source in place, so the next read asks it again; a successful
            // read of zero bytes is what moves on to the suffix.
            if (!n || *n > 0) return n;
            source_.reset();
        }
        std::size_t n = std::min(buffer.size(), suffix_.size() - position_);
        std::memcpy(buffer.data(), suffix_.data() + position_, n);
        position_ += n;
        return n;
    }

private:
    std::unique_ptr<io::ByteReader> source_;
    std::string_view suffix_;
    std::size_t position_ = 0;
};

}  // namespace

io::IoResult<LineReader> open_program_reader(const io::ReaderOpener& program) {
    auto bytes = program();
    if (!bytes) return std::unexpected(bytes.error());
    return LineReader(std::make_unique<SuffixedReader>(std::move(*bytes), kProgramSuffix));
}

}  // namespace cnc::controller
