#pragma once
// Files as the byte streams of cnc/io, and the line reader the product
// builder and the provenance file read them with. The caller decides where
// the bytes live (the program store's files, a socket feeding a download,
// nothing at all); the job library only reads and writes through cnc/io's
// interfaces and never holds a file open beyond one call.

#include <cnc/io/byte_stream.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::job {

// The error of a failed system call, from errno.
cnc::io::IoError errno_error(int error_number);

// A reader over a file, and an opener that opens the file anew on each call.
cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open_file_reader(const std::filesystem::path& path);
// A reader over a file descriptor already open for reading; it closes it.
std::unique_ptr<cnc::io::ByteReader> adopt_file_reader(int fd);
cnc::io::ReaderOpener file_opener(std::filesystem::path path);

// A writer that takes every byte and keeps none.
class DiscardWriter final : public cnc::io::ByteWriter {
public:
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
    cnc::io::IoResult<void> flush() override { return {}; }
};

// Lines of a byte stream through a 64 KiB buffer. A line ends at LF, at CR LF
// (also when the LF only comes with the next refill) or at a CR not followed
// by LF; text after the last terminator is a last line.
inline constexpr std::size_t kLineReaderBuffer = 64 * 1024;

class LineReader {
public:
    explicit LineReader(std::unique_ptr<cnc::io::ByteReader> reader);

    // The next line with its terminator; none at the end of the input.
    cnc::io::IoResult<std::optional<std::string_view>> next_program_line();
    // The next line up to and including LF (CR alone does not end it).
    cnc::io::IoResult<std::optional<std::string_view>> next_lf_line();
    // Moves bytes read ahead but not yet given out as lines into `into`; 0 when
    // none are held.
    std::size_t take_buffered(std::span<char> into);

private:
    cnc::io::IoResult<bool> fill();
    // The next line; CR alone ends it only when cr_ends.
    cnc::io::IoResult<std::optional<std::string_view>> next_line(bool cr_ends);

    std::unique_ptr<cnc::io::ByteReader> reader_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string line_;
};

// The line without its terminator: one trailing LF, then one trailing CR.
std::string_view without_terminator(std::string_view line);

}  // namespace tessaline::job
