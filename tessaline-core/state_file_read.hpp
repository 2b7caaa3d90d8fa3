#pragma once
// The one way a state file is read: never through a link, never waiting on
// a FIFO or a device, and never more than the file may hold. A start reads
// the data folder before it listens, so a planted link to /dev/zero, a FIFO
// nobody writes or a file of gigabytes must be refused, not read.

#include "error.hpp"

#include <cstdint>
#include <filesystem>

namespace tessaline {

// A small state file: the pairing state, the machine configuration, the
// update settings, a job, a TLS file.
inline constexpr std::uint64_t kStateFileMaxBytes = 64ull * 1024 * 1024;

enum class LinkRule {
    Refuse,  // the files the server writes itself
    Follow,  // a file the user keeps, such as the configuration file
};

// Why a state file was not read.
enum class StateFileProblem {
    None,
    Missing,  // nothing exists at the path
    Refused,  // a link, not a regular file, or larger than its bound: never ours as it stands
    Failed,   // the operating system's error
};

// The whole of a regular file of at most `max_bytes` bytes. The error says
// why in words that follow the file's name in a log line ("it is a link",
// "it is not a regular file", "it holds more than 64 MiB") or is the operating
// system's text.
[[nodiscard]] Result<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  StateFileProblem* problem = nullptr,
                                                  LinkRule links = LinkRule::Refuse);

}  // namespace tessaline
