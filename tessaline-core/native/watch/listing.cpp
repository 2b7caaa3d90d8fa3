#include "native/watch/listing.hpp"

#include "native/watch/open_beneath.hpp"
#include "native/watch/watch_folder.hpp"
#include "time_text.hpp"
#include "utf8_text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace tessaline::native {

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;

std::optional<FileTime> time_of(const struct statx& st, unsigned field, const statx_timestamp& time) {
    if ((st.stx_mask & field) == 0) return std::nullopt;
    return FileTime{time.tv_sec, time.tv_nsec};
}

const char* type_of(std::uint16_t mode) {
    if (S_ISDIR(mode)) return "d";
    if (S_ISREG(mode)) return "f";
    return "";
}

// The attributes an entry is listed with: those of what it leads to when it
// is a link that stays inside, its own when its link leads out; none when
// they cannot be read (a dangling link, a loop).
std::optional<struct statx> entry_attributes(int root, int listed, const std::string& relative, const char* name) {
    struct statx own {};
    if (::statx(listed, name, AT_SYMLINK_NOFOLLOW, kWanted, &own) != 0) return std::nullopt;
    if (!S_ISLNK(own.stx_mode)) return own;
    auto target = open_beneath(root, relative.empty() ? std::string(name) : relative + '/' + name, Want::Handle);
    if (!target) {
        if (target.error() == EXDEV) return own;
        return std::nullopt;
    }
    struct statx followed {};
    if (::statx(target->get(), "", AT_EMPTY_PATH, kWanted, &followed) != 0) return std::nullopt;
    return followed;
}

json::Array list_entries(const std::filesystem::path& folder, std::string_view path) {
    auto relative = relative_in_watch_folder(path);
    if (!relative) return {};
    auto root = open_folder_root(folder.string());
    if (!root) return {};
    auto listed = open_beneath(root->get(), relative->empty() ? "." : *relative, Want::Folder);
    if (!listed) return {};
    const int listed_fd = listed->get();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed_fd), &::closedir);
    if (!dir) return {};
    listed->release();  // closedir closes it

    std::vector<std::pair<std::string, json::Object>> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        auto st = entry_attributes(root->get(), listed_fd, *relative, entry->d_name);
        if (!st) continue;
        std::string name = to_valid_utf8(entry->d_name);
        json::Object item;
        item.emplace("atime", file_time_json(time_of(*st, STATX_ATIME, st->stx_atime)));
        item.emplace("ctime", file_time_json(time_of(*st, STATX_BTIME, st->stx_btime)));
        item.emplace("mtime", file_time_json(time_of(*st, STATX_MTIME, st->stx_mtime)));
        item.emplace("name", name);
        item.emplace("size", st->stx_size);
        item.emplace("type", type_of(st->stx_mode));
        entries.emplace_back(std::move(name), std::move(item));
    }
    std::ranges::stable_sort(entries, {}, &std::pair<std::string, json::Object>::first);
    json::Array files;
    files.reserve(entries.size());
    for (auto& [name, item] : entries) files.emplace_back(std::move(item));
    return files;
}

}  // namespace

json::Value file_time_json(std::optional<FileTime> time) {
    if (!time || time->seconds < 0) return nullptr;
    constexpr std::int64_t kLastSecond = (std::numeric_limits<std::int64_t>::max() - 999) / 1000;
    // Beyond what milliseconds hold the time text has its own rule for times
    // out of its range; the product must not overflow on the way there.
    const std::int64_t ms = time->seconds > kLastSecond ? std::numeric_limits<std::int64_t>::max()
                                                        : time->seconds * 1000 + time->nanoseconds / 1'000'000;
    return format_timestamp_ms(ms);
}

json::Value list_watch_folder(const std::optional<std::filesystem::path>& folder, std::string_view path) {
    json::Object listing;
    listing.emplace("configured", folder.has_value());
    listing.emplace("files", folder ? list_entries(*folder, path) : json::Array{});
    listing.emplace("path", path);
    return listing;
}

}  // namespace tessaline::native
