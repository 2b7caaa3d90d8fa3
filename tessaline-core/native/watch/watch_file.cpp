#include "native/watch/watch_file.hpp"

#include "native/watch/open_beneath.hpp"
#include "native/watch/watch_folder.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tessaline::native {

namespace {

// What the app did not name rightly, as against what went wrong in reading.
bool names_no_file(int error) {
    switch (error) {
    case ENOENT:        // missing
    case ENOTDIR:       // a step of the name is a file
    case EISDIR:        // a folder
    case ENXIO:         // a FIFO, a device, a socket
    case EXDEV:         // a link that leads out
    case ELOOP:         // links that never end
    case ENAMETOOLONG:  // no such name can exist
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string_view watch_file_error_text(WatchFileError error) {
    switch (error) {
    case WatchFileError::NoWatchFolder: return "No watch folder configured on the server";
    case WatchFileError::NotFound: return "File not found";
    case WatchFileError::Unreadable: break;
    }
    return "Failed reading file";
}

std::expected<OpenWatchFile, WatchFileError> open_watch_file(const std::optional<std::filesystem::path>& folder,
                                                             std::string_view name) {
    if (!folder) return std::unexpected(WatchFileError::NoWatchFolder);
    auto relative = relative_in_watch_folder(name);
    if (!relative) return std::unexpected(WatchFileError::NotFound);
    auto failed = [](int error) {
        return std::unexpected(names_no_file(error) ? WatchFileError::NotFound : WatchFileError::Unreadable);
    };
    auto root = open_folder_root(folder->string());
    if (!root) return failed(root.error());
    auto file = open_beneath(root->get(), relative->empty() ? "." : *relative, Want::File);
    if (!file) return failed(file.error());
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(WatchFileError::Unreadable);
    return OpenWatchFile{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<WatchFile, WatchFileError> read_watch_file(const std::optional<std::filesystem::path>& folder,
                                                         std::string_view name) {
    auto opened = open_watch_file(folder, name);
    if (!opened) return std::unexpected(opened.error());
    return WatchFile{job::adopt_file_reader(opened->fd.release()), opened->size};
}

}  // namespace tessaline::native
