#pragma once
// Line reading over a buffered byte source (program files, not the port: the
// machine I/O loop splits the port's bytes itself). A line ends at LF, at CR
// or at CR LF, and the end of the bytes ends the last line.

#include "cnc/io/byte_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cnc::controller {

class LineReader {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    explicit LineReader(std::unique_ptr<io::ByteReader> source, std::size_t capacity = kDefaultCapacity);

    // Set once the source has ended or failed; the reader then yields nothing.
    bool done() const { return done_; }

private:
    friend io::IoResult<std::optional<std::vector<std::uint8_t>>> read_raw_line(LineReader& reader);

    // The unread bytes, reading the source when none are left; empty at the end.
    io::IoResult<std::span<const std::uint8_t>> fill();
    void consume(std::size_t count) { start_ += count; }

    std::unique_ptr<io::ByteReader> source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
};

// The next line with its ending ("a\r\n", "b\r", "c\n", or the unterminated
// last line); nothing once the source has ended. After a source whose last
// byte ends a line, one more call yields an empty line. A read error ends the
// reader and is returned.
io::IoResult<std::optional<std::vector<std::uint8_t>>> read_raw_line(LineReader& reader);

// The next line that is not blank, as text: one final CR or LF byte removed
// (so a CR LF line keeps its CR), UTF-8 when valid and Latin-1 otherwise.
io::IoResult<std::optional<std::string>> next_text_line(LineReader& reader);

// Skips `n` non-blank lines and returns the one after them.
io::IoResult<std::optional<std::string>> nth_text_line(LineReader& reader, std::size_t n);

}  // namespace cnc::controller
