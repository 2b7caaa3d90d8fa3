#pragma once
// The one way every state file reaches the disk: whole, or not at all.

#include "error.hpp"

#include <filesystem>
#include <string_view>

namespace tessaline {

enum class FileAccess {
    Shared,     // the usual permissions (0644 less the umask)
    OwnerOnly,  // 0600 from the first byte on: pairing secrets, TLS keys
};

// Saves bytes as the file at path, replacing any file of that name: creates
// the missing folders, writes path + ".tmp", flushes it to the disk, renames it
// over path and flushes the folder, so that a reader (or a power loss) sees
// either the old contents or the new ones. The error is the operating
// system's text, without context; callers add their own. A failed save may
// leave path + ".tmp" behind; the next save of the same path removes it and
// creates a new one that follows no link.
// Two saves of one path must not run at once (they share the temporary name).
[[nodiscard]] Result<> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                             FileAccess access = FileAccess::Shared);

}  // namespace tessaline
