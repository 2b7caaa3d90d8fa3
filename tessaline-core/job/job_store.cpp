/*
 * Gives back at most one job when the store is opened and clears the job and surface-map folders
 * of files that are no longer wanted. Opening first picks a winner among the job files on disk,
 * then exchanges the program names inside that job for handles, and either step can end with no
 * job. Files are handled by name: a name has to pass its pattern check before it is joined to a
 * folder, read or removed. Most failures are logged or dropped so that one bad entry does not stop
 * the rest. No state is shared beyond the two loggers; the folders themselves carry everything
 * from one run to the next.
 */
#include "job/job_store.hpp"

#include "job/os_error_text.hpp"
#include "logging/logging.hpp"
#include "state_file_read.hpp"
#include "utf8_text.hpp"

#include <tessaline/json/reader.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaline::job {
namespace {

// Opening the store is the job module's; the files are the store's own.
const Logger& job_logger() {
    // Built on the first call and shared afterwards; the language makes that first construction
    // thread-safe.
    static const Logger logger = log_target("tessaline_core::job");
    return logger;
}

const Logger& store_logger() {
    static const Logger logger = log_target("tessaline_core::job::store");
    return logger;
}

// The names of a folder's entries, in the order the folder lists them; none
// when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
    // The error_code overloads report a failure here instead of throwing. Collecting the names up
    // front also lets callers unlink or rename entries without disturbing a walk in progress.
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // A failed increment turns the iterator into the end iterator, so the caller gets the names
    // gathered up to then.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// A name counts as text when the UTF-8 conversion has nothing to change in it.
bool is_text(std::string_view name) { return to_valid_utf8(name) == name; }

// A job or a surface map: a regular file reached through no link, of a
// bounded size (read_state_file).
Result<std::string> read_whole_file(const std::filesystem::path& path) { return read_state_file(path, kStateFileMaxBytes); }

// Removes what the descriptor's folder holds, never following a link: a link
// is removed as a link, and every folder is entered through its own
// descriptor, so a link swapped in meanwhile cannot lead outside.
int empty_folder(int dir_fd) {
    // On success the stream owns dir_fd and closedir closes it; on failure it is still ours to
    // close, with errno saved first because close may overwrite it.
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        const int error_number = errno;
        ::close(dir_fd);
        return error_number;
    }
    int first_error = 0;
    std::vector<std::string> names;
    // The list is completed before anything is removed, since POSIX leaves open what readdir
    // returns for entries that change during the walk.
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int fd = ::dirfd(dir);
    for (const auto& name : names) {
        // Every entry is first tried as a file. Linux answers EISDIR for a folder and POSIX names
        // EPERM, so just these two lead on to the folder path; ENOENT means the entry is already
        // gone and is no error.
        if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            if (errno != ENOENT && first_error == 0) first_error = errno;
            continue;
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry is a link or a plain file,
        // for instance one whose unlink was refused with EPERM.
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (first_error == 0) first_error = errno;
            continue;
        }
        // The recursive call takes over the child descriptor and closes it. An error is
        // remembered, yet the remaining entries are still tried; the first one is what gets
        // reported.
        if (int error_number = empty_folder(child); error_number != 0 && first_error == 0) first_error = error_number;
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && first_error == 0) first_error = errno;
    }
    ::closedir(dir);
    return first_error;
}

Result<> remove_folder_tree(const std::filesystem::path& path) {
    struct stat info{};
    // lstat describes the entry itself, where stat would describe the target of a link.
    if (::lstat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
    // A link in the folder's place goes as a link; what it points to stays.
    if (S_ISLNK(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
        return {};
    }
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    const int emptied = empty_folder(fd);
    // Whether rmdir succeeds decides the outcome. When it fails, an earlier error from emptying is
    // preferred, because rmdir would merely say that the folder is not empty.
    if (::rmdir(path.c_str()) != 0) return fail(os_error_text(emptied != 0 ? emptied : errno));
    return {};
}

// "version" of 2 or more: written by a newer server.
std::optional<std::uint64_t> newer_version(const json::Value& document) {
    const json::Value* version = document.find("version");
    if (version == nullptr) return std::nullopt;
    // A missing, non-numeric or smaller version gives none, which leaves the document to the
    // ordinary reader: 1 passes on to it, 3 is returned.
    auto number = version->as_u64();
    if (!number || *number < 2) return std::nullopt;
    return number;
}

}  // namespace

// As neither "." nor "/" is accepted, an id joined to a folder names a direct child of it and
// cannot be "..".
bool is_job_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

OpenedJobStore open_job_store(const std::filesystem::path& data_dir, ProgramStore& programs) {
    OpenedJobStore opened{JobStore{data_dir / "jobs", data_dir / "surface-maps"}, std::nullopt};
    auto job = load_job_store(opened.store.jobs_folder);
    if (!job) return opened;

    auto source = open_program(programs, job->source.sha256);
    // Two levels of failure: the outer one means the program could not be opened, the empty inner
    // one that it is gone.
    if (!source || !*source) {
        job_logger()->warn("forgetting the job {}: its program is no longer kept", job->id);
        // A program that is there but cannot be read now may be readable at
        // the next start: only a program that is gone loses the job's file.
        if (source) (void)remove_job_files(opened.store.jobs_folder, job->id);
        return opened;
    }

    std::optional<ProgramHandle> product;
    // The product is optional: if it is absent, not a string or cannot be opened, the job still
    // comes back, without that handle.
    if (job->run && job->run->is_object()) {
        if (const json::Value* name = job->run->find("product"); name != nullptr && name->is_string()) {
            if (auto handle = open_program(programs, name->as_string()); handle && *handle) product = std::move(**handle);
        }
    }

    // Logged before the next line moves the job away.
    job_logger()->info("the job {} ({}, revision {}) is back", job->id, job->name, job->revision);
    opened.job = KeptJob{std::move(*job), std::move(**source), std::move(product)};
    return opened;
}

std::optional<Job> load_job_store(const std::filesystem::path& jobs_folder) {
    remove_backup_files(jobs_folder, is_job_id);
    auto names = list_names(jobs_folder);
    if (!names) return std::nullopt;

    std::vector<Job> candidates;
    for (const auto& name : *names) {
        if (!is_text(name) || !name.ends_with(".json")) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        if (!is_job_id(stem)) continue;
        auto cannot_read = [&](std::string_view why) { store_logger()->warn("cannot read the job {}: {}", stem, why); };

        const std::filesystem::path path = jobs_folder / name;
        auto bytes = read_whole_file(path);
        if (!bytes) {
            cannot_read(bytes.error().message());
            continue;
        }
        auto document = json::parse(*bytes);
        if (!document) {
            cannot_read(document.error().text());
            continue;
        }
        // Checked before read_job_document, so a newer layout is not judged by this reader's
        // rules. Version 3 of "a1.json" becomes "a1.v3.newer", which no longer ends in ".json" and
        // is passed over at later starts.
        if (auto version = newer_version(*document)) {
            const std::filesystem::path aside = jobs_folder / fmt::format("{}.v{}.newer", stem, *version);
            std::error_code ignored;
            std::filesystem::rename(path, aside, ignored);
            cannot_read(fmt::format("it is version {}, newer than this server's; kept as {}", *version, aside.string()));
            continue;
        }
        auto job = read_job_document(*document);
        if (!job) {
            cannot_read(job.error().message);
            continue;
        }
        // Later removal builds its paths from the id, so an id that differs from the file name
        // would delete another job's files.
        if (job->id != stem) {
            cannot_read(fmt::format("its id is {}", job->id));
            continue;
        }
        candidates.push_back(std::move(*job));
    }
    if (candidates.empty()) return std::nullopt;

    // The sort is stable, so equal times keep their listing order: with times 5, 9, 9 the second 9
    // ends up last and wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Job& a, const Job& b) { return a.updated_at < b.updated_at; });
    // Stops short of the last candidate, the winner. Files that were refused above are not
    // candidates and stay on disk.
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
        store_logger()->info("forgetting the job {}, replaced by a later one", candidates[i].id);
        (void)remove_job_files(jobs_folder, candidates[i].id);
    }
    return std::move(candidates.back());
}

Result<> remove_job_files(const std::filesystem::path& folder, std::string_view id) {
    // Without this check an empty id would make the path below the folder itself, and the whole of
    // it would be removed.
    if (!is_job_id(id)) return {};
    ::unlink((folder / fmt::format("{}.json", id)).c_str());
    return remove_folder_tree(folder / std::string(id));
}

void prune_surface_maps(const JobStore& store, const std::set<std::string, std::less<>>& keep) {
    auto names = list_names(store.surface_maps_folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (!is_text(name)) continue;
        const SurfaceMapFileName file = surface_map_file_name(name);
        bool remove = false;
        // A temporary file goes even if its map is in the set, so a map write still under way
        // would lose its file. The transparent comparison of the set looks up the view without
        // building a string.
        switch (file.kind) {
        case SurfaceMapFileKind::Map: remove = !keep.contains(file.name); break;
        case SurfaceMapFileKind::Temporary: remove = true; break;
        case SurfaceMapFileKind::Foreign: break;
        }
        if (!remove) continue;
        const std::filesystem::path path = store.surface_maps_folder / name;
        store_logger()->debug("removing the surface map {}", path.string());
        ::unlink(path.c_str());
    }
}

SurfaceMapFileName surface_map_file_name(std::string_view file_name) {
    constexpr std::string_view map = ".json";
    constexpr std::string_view temporary = ".json.tmp";
    // Maps are named as programs are: by their SHA-256.
    for (const auto& [suffix, kind] : {std::pair{map, SurfaceMapFileKind::Map},
                                       std::pair{temporary, SurfaceMapFileKind::Temporary}}) {
        // The suffixes cannot both match one name, so their order does not matter. The returned
        // name is a view into the argument and is valid no longer than it.
        if (!file_name.ends_with(suffix)) continue;
        const std::string_view stem = file_name.substr(0, file_name.size() - suffix.size());
        if (is_program_name(stem)) return {kind, stem};
    }
    return {SurfaceMapFileKind::Foreign, {}};
}

bool is_backup_name(std::string_view file_name, bool (*is_id)(std::string_view)) {
    constexpr std::string_view suffix = ".bak";
    if (!file_name.ends_with(suffix)) return false;
    file_name.remove_suffix(suffix.size());
    // For "a1.v2.bak" the suffix is cut to leave "a1.v2"; the last ".v" then splits it into the id
    // "a1" and the version "2". The empty version needs its own test, as all_of is true for no
    // characters.
    const std::size_t mark = file_name.rfind(".v");
    if (mark == std::string_view::npos) return false;
    const std::string_view version = file_name.substr(mark + 2);
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return is_id(file_name.substr(0, mark));
}

void remove_backup_files(const std::filesystem::path& folder, bool (*is_id)(std::string_view)) {
    auto names = list_names(folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (is_backup_name(name, is_id)) ::unlink((folder / name).c_str());
    }
}

std::optional<SurfaceMap> load_surface_map(const std::filesystem::path& folder, std::string_view name) {
    if (!is_program_name(name)) return std::nullopt;  // maps are named as programs are: their SHA-256
    const auto bytes = read_whole_file(folder / fmt::format("{}.json", name));
    if (!bytes) return std::nullopt;
    const auto document = json::parse(*bytes);
    if (!document) return std::nullopt;
    // An unreadable file, bad JSON and an invalid map all give the same empty answer, with nothing
    // logged.
    auto map = read_surface_map(*document);
    if (!map) return std::nullopt;
    return std::move(*map);
}

}  // namespace tessaline::job
