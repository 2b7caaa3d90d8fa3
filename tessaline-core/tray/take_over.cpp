/*
 * Copies an earlier install's files into a new data folder, once. Both entry functions take their
 * work from files_to_copy, which gives no pairs unless .cncrc is in the source and absent from the
 * destination, and both stop at the first failed copy.
 */
#include "tray/take_over.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tessaline::tray {

namespace fs = std::filesystem;

namespace {

// Exists when its metadata can be read, links followed; any failure counts
// as missing.
bool metadata_readable(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::pair<fs::path, fs::path>> files_to_copy(const fs::path& source, const fs::path& destination) {
    std::vector<std::pair<fs::path, fs::path>> pairs;
    if (metadata_readable(destination / ".cncrc") || !metadata_readable(source / ".cncrc")) return pairs;
    for (const auto name : kTakeOverFiles) {
        // A listed file that the source lacks is passed over, not an error.
        if (metadata_readable(source / name)) pairs.emplace_back(source / name, destination / name);
    }
    return pairs;
}

// The whole file, replacing one of that name, with the source's mode bits.
std::optional<Error> copy_whole_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // The mode is set explicitly so that a private key keeps its narrow permissions in the new
    // folder.
    if (!ec) fs::permissions(to, fs::status(from, ec).permissions(), fs::perm_options::replace, ec);
    if (ec) return Error(ec.message());
    return std::nullopt;
}

}  // namespace

TakeOverOutcome take_over_earlier_install(const fs::path& source, const fs::path& destination) {
    const auto pairs = files_to_copy(source, destination);
    std::vector<fs::path> copied;
    // Returns before the destination folder is made, so a call with nothing to copy leaves no
    // empty folder.
    if (pairs.empty()) return copied;
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return Error(ec.message());
    for (const auto& [from, to] : pairs) {
        if (auto failed = copy_whole_file(from, to)) return std::move(*failed);
        copied.push_back(from);
    }
    return copied;
}

Result<> take_over_for_service_install(const fs::path& profile, const fs::path& data_folder) {
    for (const auto& [from, to] : files_to_copy(profile, data_folder)) {
        std::error_code ec;
        // is_symlink looks at the link itself. metadata_readable follows links, so a dangling
        // .cncrc link counts as missing there and gets this far.
        if (fs::is_symlink(to, ec))
            return std::unexpected(Error(fmt::format("copying {}", from.string()), {fmt::format("{} is a link", to.string())}));
        if (auto failed = copy_whole_file(from, to))
            return std::unexpected(Error(fmt::format("copying {}", from.string()), {failed->message()}));
    }
    return {};
}

}  // namespace tessaline::tray
