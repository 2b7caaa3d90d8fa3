#pragma once
// Byte sources for the tests of this library: a reader that plays back a
// script of read results. Programs in memory are tessaline::testing's
// MemorySource (tessaline/testing/byte_streams.hpp).

#include "cnc/io/byte_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace cnc::controller::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Plays back a script of read results; each step is given out in reads of
// at most the buffer's size, and the end of the script is the end of the bytes.
class ScriptedReader : public io::ByteReader {
public:
    explicit ScriptedReader(std::deque<io::IoResult<std::string>> script) : script_(std::move(script)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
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
    std::deque<io::IoResult<std::string>> script_;
};

}  // namespace cnc::controller::testing
