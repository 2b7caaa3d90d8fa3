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

namespace tessaline::job {

inline constexpr std::size_t kProgramReadBuffer = 64 * 1024;

// An open program file read through a 64 KiB buffer.
class ProgramReader {
public:
    ProgramReader(ProgramReader&& other) noexcept;
    ProgramReader& operator=(ProgramReader&& other) noexcept;
    ProgramReader(const ProgramReader&) = delete;
    ProgramReader& operator=(const ProgramReader&) = delete;
    ~ProgramReader();

    static std::expected<ProgramReader, std::error_code> open(const std::filesystem::path& path);

    // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
    std::expected<std::size_t, std::error_code> read(char* into, std::size_t size);

    // The next line without its terminator, valid until the next call; none at
    // the end of the file. A file that ends with a terminator has no further
    // empty line.
    std::expected<std::optional<std::string_view>, std::error_code> next_line();

private:
    explicit ProgramReader(int fd);
    std::expected<bool, std::error_code> refill();

    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool skip_lf_ = false;  // the last line ended at a CR: an LF right after it belongs to it
    std::string line_;
};

// Opens the file of a stored program for reading.
std::expected<ProgramReader, std::error_code> open_program_file(const std::filesystem::path& path);

}  // namespace tessaline::job
