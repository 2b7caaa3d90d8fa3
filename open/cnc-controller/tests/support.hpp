#pragma once
// Byte sources for the tests of this library (and the sender benchmark).

#include "cnc/controller/program_reader.hpp"
#include "cnc/controller/transport.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cnc::controller::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Plays back a script of read results; each step is given out in reads of
// at most the buffer's size, and the end of the script is the end of the bytes.
class ScriptedReader : public ByteReader {
public:
    explicit ScriptedReader(std::deque<IoResult<std::string>> script) : script_(std::move(script)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ++reads;
        if (script_.empty()) return 0;
        auto& step = script_.front();
        if (!step) {
            auto error = step.error();
            script_.pop_front();
            return std::unexpected(error);
        }
        std::size_t n = std::min(buffer.size(), step->size());
        std::copy_n(step->begin(), n, buffer.begin());
        step->erase(0, n);
        if (step->empty()) script_.pop_front();
        return n;
    }
    int reads = 0;

private:
    std::deque<IoResult<std::string>> script_;
};

// A program held in memory; every open reads it again from the start.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min(buffer.size(), text_->size() - position_);
        std::memcpy(buffer.data(), text_->data() + position_, n);
        position_ += n;
        return n;
    }

private:
    std::shared_ptr<const std::string> text_;
    std::size_t position_ = 0;
};

class MemorySource final : public ProgramSource {
public:
    explicit MemorySource(std::string text) : text_(std::make_shared<std::string>(std::move(text))) {}
    IoResult<std::unique_ptr<ByteReader>> open() const override {
        ++opens;
        if (fail_open) return io_error(IoErrorKind::NotFound, "no such program");
        return std::unique_ptr<ByteReader>(std::make_unique<MemoryReader>(text_));
    }
    void replace(std::string text) { text_ = std::make_shared<std::string>(std::move(text)); }
    mutable int opens = 0;
    bool fail_open = false;

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace cnc::controller::testing
