#pragma once
// The log file: appended to, and turned into its previous generation
// ("server.log" -> "server.old.log") once it holds 5 MiB or more.

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace tessaline {

class RotatingLogFile {
public:
    static constexpr std::uint64_t kCap = 5'242'880;

    // Opens nothing yet: the file (and its folder) is made at the first write.
    explicit RotatingLogFile(std::filesystem::path path, std::uint64_t cap = kCap);
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;
    ~RotatingLogFile();

    // Writes the buffer once (possibly in part) and returns the count written.
    // The write that brings the file to the cap closes it and renames it to the
    // previous generation, replacing the older one; the next write starts a new
    // file. A failed open is retried at the next write. Not thread-safe: the
    // logger calls it under its mutex.
    [[nodiscard]] Result<std::size_t> write(std::span<const char> bytes);

    // Writes everything, calling write() as often as needed.
    [[nodiscard]] Result<> write_all(std::span<const char> bytes);

    const std::filesystem::path& path() const { return path_; }

    // The path with its extension replaced by "old.log".
    static std::filesystem::path previous_generation(const std::filesystem::path& path);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t cap_;
};

}  // namespace tessaline
