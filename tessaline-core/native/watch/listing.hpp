#pragma once
// The listing of one folder of the watch folder, as "/api/watch/files"
// answers it, and the form of its file times.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tessaline/json/value.hpp"

namespace tessaline::native {

// A file time as the file system gives it: whole seconds since the Unix
// epoch (negative before it) and the nanoseconds into that second.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// The time text (format_timestamp_ms) of the time's Unix milliseconds, the
// fraction truncated; null for no time and for a time before 1970.
json::Value file_time_json(std::optional<FileTime> time);

// {"configured", "files", "path"}: "path" the text as given, "configured"
// whether there is a watch folder, "files" the entries of the folder that
// `path` names inside it ({"atime", "ctime", "mtime", "name", "size",
// "type"}), in byte order of "name". Names beginning with "." and entries
// whose attributes cannot be read are left out; a missing watch folder, a
// refused path and a folder that cannot be listed give no entries.
//
// Links are followed only while they stay inside the watch folder: an entry
// whose link leads out is listed with type "" and the link's own attributes.
// "type" is "d" for a folder, "f" for a plain file and "" for anything else.
// "ctime" is the creation time (statx birth time), null where the file
// system keeps none. Names that are not UTF-8 are shown with U+FFFD.
json::Value list_watch_folder(const std::optional<std::filesystem::path>& folder, std::string_view path);

}  // namespace tessaline::native
