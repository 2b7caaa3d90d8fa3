#pragma once
// In-memory byte streams for the job library's tests: a reader that hands its
// text out in small chunks (so that line ends fall across refills), a writer
// that keeps what it gets and can be told to fail.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessaline/job/byte_io.hpp"

namespace tessaline::job::testing {

class StringReader final : public ByteReader {
public:
    explicit StringReader(std::string text, std::size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
    IoResult<std::size_t> read(std::span<char> buffer) override {
        if (interrupt_ = !interrupt_; interrupt_) return io_error(IoErrorKind::Interrupted, "interrupted");
        const std::size_t count = std::min({buffer.size(), chunk_, text_.size() - at_});
        std::memcpy(buffer.data(), text_.data() + at_, count);
        at_ += count;
        return count;
    }

private:
    std::string text_;
    std::size_t chunk_;
    std::size_t at_ = 0;
    bool interrupt_ = false;
};

// Opens the text anew on every call and counts the calls; fails from the
// call numbered `fail_from` on.
struct StringOpener {
    std::string text;
    std::size_t chunk = 7;
    std::shared_ptr<int> opens = std::make_shared<int>(0);
    int fail_from = 0;  // 0: never

    ReaderOpener opener() const {
        return [text = text, chunk = chunk, opens = opens,
                fail_from = fail_from]() -> IoResult<std::unique_ptr<ByteReader>> {
            ++*opens;
            if (fail_from > 0 && *opens >= fail_from) return io_error(IoErrorKind::NotFound, "no such file");
            return std::make_unique<StringReader>(text, chunk);
        };
    }
};

class StringWriter final : public ByteWriter {
public:
    IoResult<void> write_all(std::string_view bytes) override {
        ++writes;
        if (fail_write_at > 0 && writes >= fail_write_at) return io_error(IoErrorKind::Other, "disk full");
        text.append(bytes);
        return {};
    }
    IoResult<void> flush() override {
        ++flushes;
        if (fail_flush) return io_error(IoErrorKind::Other, "flush failed");
        return {};
    }

    std::string text;
    int writes = 0;
    int flushes = 0;
    int fail_write_at = 0;  // 0: never
    bool fail_flush = false;
};

}  // namespace tessaline::job::testing
