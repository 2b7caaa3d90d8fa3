#pragma once
// A program's bytes as a troublesome file gives them: a few bytes per read,
// every other read interrupted, and a lasting failure once `fail_after` bytes
// are out. A reader for each library's byte interface wraps it.

#include <cnc/controller/transport.hpp>
#include <tessaline/job/byte_io.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace tessaline::machine::testing {

class ChunkedText {
public:
    enum class Outcome { Bytes, Interrupted, Failed };
    struct Read {
        Outcome outcome = Outcome::Bytes;
        std::size_t count = 0;
    };

    explicit ChunkedText(std::string text, std::size_t chunk = 3, std::size_t fail_after = std::string::npos)
        : text_(std::move(text)), chunk_(chunk), fail_after_(fail_after) {}

    template <typename Byte>
    Read read(std::span<Byte> buffer) {
        if (interrupt_ = !interrupt_; interrupt_) return {Outcome::Interrupted, 0};
        if (at_ >= fail_after_) return {Outcome::Failed, 0};
        const std::size_t count = std::min({buffer.size(), chunk_, text_.size() - at_, fail_after_ - at_});
        std::memcpy(buffer.data(), text_.data() + at_, count);
        at_ += count;
        return {Outcome::Bytes, count};
    }

private:
    std::string text_;
    std::size_t chunk_;
    std::size_t fail_after_;
    std::size_t at_ = 0;
    bool interrupt_ = false;
};

// The controller library's reader of the text.
class ChunkedControllerReader final : public cnc::controller::ByteReader {
public:
    explicit ChunkedControllerReader(ChunkedText text) : text_(std::move(text)) {}
    cnc::controller::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        namespace cc = cnc::controller;
        const auto got = text_.read(buffer);
        if (got.outcome == ChunkedText::Outcome::Interrupted) return cc::io_error(cc::IoErrorKind::Interrupted, "interrupted");
        if (got.outcome == ChunkedText::Outcome::Failed) return cc::io_error(cc::IoErrorKind::Other, "Input/output error");
        return got.count;
    }

private:
    ChunkedText text_;
};

// The job library's reader of the text.
class ChunkedJobReader final : public job::ByteReader {
public:
    explicit ChunkedJobReader(ChunkedText text) : text_(std::move(text)) {}
    job::IoResult<std::size_t> read(std::span<char> buffer) override {
        const auto got = text_.read(buffer);
        if (got.outcome == ChunkedText::Outcome::Interrupted) return job::io_error(job::IoErrorKind::Interrupted, "interrupted");
        if (got.outcome == ChunkedText::Outcome::Failed) return job::io_error(job::IoErrorKind::Other, "Input/output error");
        return got.count;
    }

private:
    ChunkedText text_;
};

}  // namespace tessaline::machine::testing
