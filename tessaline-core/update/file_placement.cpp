/*
 * Moves folders and links from one version to another and back again. switch_forward and
 * switch_back walk the same Switch in opposite orders, and both move folders through
 * move_into_place, which falls back to copy_tree when a rename would cross file systems. Errors
 * are returned as the system's text, and nothing is undone automatically: after a failed
 * switch_forward, switch_back copes with the half-finished state.
 */
#include "update/file_placement.hpp"

#include "update/install_layout.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tessaline::update {
namespace {

std::unexpected<Error> failure(const std::error_code& ec) { return std::unexpected(Error(ec.message())); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether something exists at the path, links followed: no error when its
// metadata can be read, else the error that reading it gave.
std::error_code metadata_error(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? std::error_code() : last_error();
}

// A dangling link counts as nothing here, and so does a path whose metadata cannot be read.
bool something_at(const fs::path& path) { return !metadata_error(path); }

// A path that does not exist is no error, as remove_all then simply removes nothing.
Result<> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return failure(ec);
    return {};
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// "<target>.partial" beside the target: ".partial" appended to its last name,
// no extension replaced.
fs::path partial_path(fs::path target) {
    // "a/b/" has no last name, so it is cut to "a/b" first and gives "a/b.partial"; otherwise the
    // partial folder would land inside the target.
    if (!target.has_filename()) target = target.parent_path();
    target += ".partial";
    return target;
}

Result<> copy_entry(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // The status is that of the link itself, so a link to a folder is not taken for a folder and
    // descended into.
    auto status = fs::symlink_status(source, ec);
    if (ec) return failure(ec);
    if (fs::is_directory(status)) return copy_tree(source, target);
    if (fs::is_symlink(status)) {
        auto points_to = fs::read_symlink(source, ec);
        if (ec) return failure(ec);
        fs::create_symlink(points_to, target, ec);
    } else {
        fs::copy_file(source, target, fs::copy_options::none, ec);
    }
    if (ec) return failure(ec);
    return {};
}

}  // namespace

Result<> switch_forward(const Switch& change) {
    if (const auto& bundle = change.bundle) {
        if (something_at(bundle->previous)) {
            // The old previous has to go first, because a folder cannot be renamed onto one that
            // still has entries.
            if (auto removed = remove_tree(bundle->previous); !removed) return removed;
        }
        if (auto parent = bundle->previous.parent_path(); !parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return failure(ec);
        }
        if (auto moved = move_into_place(bundle->installed, bundle->previous); !moved) return moved;
        // Between the two moves nothing lies at installed; if this one fails, the earlier version
        // is still whole at previous.
        if (auto moved = move_into_place(bundle->staged, bundle->installed); !moved) return moved;
    }
    for (const auto& link : change.links) {
        if (auto switched = switch_link(link.link, link.to); !switched) return switched;
    }
    return {};
}

Result<> switch_back(const Switch& change) {
    Result<> links_result;
    for (auto link = change.links.rbegin(); link != change.links.rend(); ++link) {
        auto switched = switch_link(link->link, link->from);
        // Only the first link error is kept, and the loop goes on so that one bad link does not
        // hold up the others.
        if (!switched && links_result) links_result = std::move(switched);
    }
    Result<> bundle_result;
    if (const auto& bundle = change.bundle) {
        bundle_result = [&]() -> Result<> {
            // Without previous there is nothing to restore, so this returns before the installed
            // folder is touched.
            if (auto missing = metadata_error(bundle->previous)) return failure(missing);
            // installed is missing when switch_forward stopped between its two moves; then only
            // previous has to be moved back.
            if (something_at(bundle->installed)) {
                if (something_at(bundle->staged)) {
                    if (auto removed = remove_tree(bundle->staged); !removed) return removed;
                }
                if (auto moved = move_into_place(bundle->installed, bundle->staged); !moved) return moved;
            }
            return move_into_place(bundle->previous, bundle->installed);
        }();
    }
    if (!links_result) return links_result;
    return bundle_result;
}

Result<> move_into_place(const fs::path& source, const fs::path& target) {
    return move_into_place(source, target, plain_rename);
}

Result<> move_into_place(const fs::path& source, const fs::path& target, const RenameStep& rename) {
    auto renamed = rename(source, target);
    if (!renamed) return {};
    // Only the cross-device error leads to copying; any other rename error is returned with the
    // source left in place.
    if (renamed != std::errc::cross_device_link) return failure(renamed);

    // The copy is built beside the target, so the last step is a rename within one file system and
    // a half-copied folder never bears the target's name.
    auto partial = partial_path(target);
    if (something_at(partial)) {
        if (auto removed = remove_tree(partial); !removed) return removed;
    }
    if (auto copied = copy_tree(source, partial); !copied) return copied;
    if (auto placed = plain_rename(partial, target)) return failure(placed);
    // The source goes last; an error here is reported although the target is already in place.
    return remove_tree(source);
}

Result<> copy_tree(const fs::path& source, const fs::path& target) {
    // mkdir(2) rather than create_directory: an existing folder must fail.
    if (::mkdir(target.c_str(), 0700) != 0) return failure(last_error());
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return failure(last_error());

    std::error_code ec;
    fs::directory_iterator entries(source, ec);
    if (ec) return failure(ec);
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const auto& entry = entries->path();
        if (auto copied = copy_entry(entry, target / entry.filename()); !copied) return copied;
    }
    // A listing that broke off must not pass for a complete copy.
    if (ec) return failure(ec);
    // The mode bits go on last, so that a read-only folder still takes its
    // entries.
    if (::chmod(target.c_str(), info.st_mode & 07777) != 0) return failure(last_error());
    return {};
}

}  // namespace tessaline::update
