#pragma once
// One file of the watch folder opened for reading: what "/api/watch/file"
// sends and what a job made from a watched file copies into the program store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "native/watch/open_beneath.hpp"
#include "tessaline/job/byte_io.hpp"

namespace tessaline::native {

enum class WatchFileError {
    NoWatchFolder,  // "No watch folder configured on the server"
    NotFound,       // "File not found": refused name, missing, not a plain file, or a link that leads out
    Unreadable,     // "Failed reading file": any other failure to open it or read its attributes
};

// The error's text, as the apps receive it.
std::string_view watch_file_error_text(WatchFileError error);

struct WatchFile {
    std::unique_ptr<cnc::io::ByteReader> reader;  // from the first byte
    std::uint64_t size = 0;                   // at the time it was opened
};

// The open file itself, for a body that the connection reads as it sends.
struct OpenWatchFile {
    UniqueFd fd;
    std::uint64_t size = 0;  // at the time it was opened
};
std::expected<OpenWatchFile, WatchFileError> open_watch_file(const std::optional<std::filesystem::path>& folder,
                                                             std::string_view name);

// Opens the plain file that `name` stands for inside the watch folder
// (`relative_in_watch_folder`), following links only while they stay
// inside it. A FIFO, a device or a socket is refused without waiting on it.
std::expected<WatchFile, WatchFileError> read_watch_file(const std::optional<std::filesystem::path>& folder,
                                                         std::string_view name);

}  // namespace tessaline::native
