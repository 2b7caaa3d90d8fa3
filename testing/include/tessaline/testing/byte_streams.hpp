#pragma once
// In-memory byte streams for the tests of every library that reads or writes
// through cnc/io: a text that opens as often as asked and gives its bytes out
// as a troublesome file would (a few bytes a read, interrupted reads, a
// failure part way), and a writer that keeps what it gets and can be told to
// fail. A test owns its fakes; copies of a source share its text and counts,
// so the test keeps one and watches what the code under test did with the
// opener it was handed. Not for use from two threads at once.

#include <cnc/io/byte_stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::testing {

// How a fake reader gives out its text. The defaults give as much as the
// buffer takes and never fail.
struct ReadShape {
    std::size_t chunk = std::numeric_limits<std::size_t>::max();  // bytes a read, at most
    bool interrupts = false;  // every other read, the first among them, fails with Interrupted
    // Once this many bytes are out, every read fails with Other.
    std::size_t fail_after = std::numeric_limits<std::size_t>::max();
};

// A troublesome file: seven bytes a read, every other read interrupted, so
// that line ends fall across refills and every loop over reads is retried.
inline constexpr ReadShape kTroublesomeReads{.chunk = 7, .interrupts = true};

class ChunkedReader final : public cnc::io::ByteReader {
public:
    explicit ChunkedReader(std::string text, ReadShape shape = {})
        : ChunkedReader(std::make_shared<const std::string>(std::move(text)), shape) {}
    ChunkedReader(std::shared_ptr<const std::string> text, ReadShape shape) : text_(std::move(text)), shape_(shape) {}

    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (shape_.interrupts) {
            if (interrupt_ = !interrupt_; interrupt_) {
                return cnc::io::io_error(cnc::io::IoErrorKind::Interrupted, "interrupted");
            }
        }
        if (at_ >= shape_.fail_after) return cnc::io::io_error(cnc::io::IoErrorKind::Other, "Input/output error");
        const std::size_t count = std::min({buffer.size(), shape_.chunk, text_->size() - at_, shape_.fail_after - at_});
        std::memcpy(buffer.data(), text_->data() + at_, count);
        at_ += count;
        return count;
    }

private:
    std::shared_ptr<const std::string> text_;
    ReadShape shape_;
    std::size_t at_ = 0;
    bool interrupt_ = false;
};

// A text every open reads again from its first byte, through a ChunkedReader
// of the source's shape.
class MemorySource {
public:
    explicit MemorySource(std::string text, ReadShape shape = {}) : state_(std::make_shared<State>()) {
        state_->text = std::make_shared<const std::string>(std::move(text));
        state_->shape = shape;
    }

    cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open() const { return open_state(*state_); }
    cnc::io::ReaderOpener opener() const {
        return [state = state_] { return open_state(*state); };
    }

    // The opens so far, failed ones included.
    int opens() const { return state_->opens; }
    // Opens from the one numbered `n` on fail with NotFound; 0: none fails.
    void fail_from(int n) { state_->fail_from = n; }
    // Every open from now on fails (or opens again, with false).
    void fail_open(bool fail = true) { state_->fail_from = fail ? state_->opens + 1 : 0; }

private:
    struct State {
        std::shared_ptr<const std::string> text;
        ReadShape shape;
        int opens = 0;
        int fail_from = 0;
    };

    static cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open_state(State& state) {
        ++state.opens;
        if (state.fail_from > 0 && state.opens >= state.fail_from) {
            return cnc::io::io_error(cnc::io::IoErrorKind::NotFound, "no such file");
        }
        return std::make_unique<ChunkedReader>(state.text, state.shape);
    }

    std::shared_ptr<State> state_;
};

// Keeps every byte written; a write from the one numbered `fail_write_at` on
// fails ("disk full"), and so does every flush while `fail_flush`.
class StringWriter final : public cnc::io::ByteWriter {
public:
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        ++writes;
        if (fail_write_at > 0 && writes >= fail_write_at) {
            return cnc::io::io_error(cnc::io::IoErrorKind::Other, "disk full");
        }
        text.append(cnc::io::text_of(bytes));
        return bytes.size();
    }
    cnc::io::IoResult<void> flush() override {
        ++flushes;
        if (fail_flush) return cnc::io::io_error(cnc::io::IoErrorKind::Other, "flush failed");
        return {};
    }

    std::string text;
    int writes = 0;
    int flushes = 0;
    int fail_write_at = 0;  // 0: never
    bool fail_flush = false;
};

}  // namespace tessaline::testing
