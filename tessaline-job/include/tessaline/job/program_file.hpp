#pragma once
// Reading stored program files line by line: a line ends at LF, CR LF or a
// lone CR, and the terminator is not part of it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessaline/job/byte_io.hpp"

namespace tessaline::job {

inline constexpr std::size_t kProgramReadBuffer = kLineReaderBuffer;

// An open program file read through a 64 KiB buffer. Its lines follow the
// rules of LineReader, which splits them.
class ProgramReader {
public:
    static std::expected<ProgramReader, std::error_code> open(const std::filesystem::path& path);

    // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
    std::expected<std::size_t, std::error_code> read(char* into, std::size_t size);

    // The next line without its terminator, valid until the next call; none at
    // the end of the file. A file that ends with a terminator has no further
    // empty line.
    std::expected<std::optional<std::string_view>, std::error_code> next_line();

private:
    class File;
    explicit ProgramReader(int fd);

    File* file_;  // owned by lines_
    LineReader lines_;
};

// Opens the file of a stored program for reading.
std::expected<ProgramReader, std::error_code> open_program_file(const std::filesystem::path& path);

}  // namespace tessaline::job
