/*
 * Ties the life of program files in one folder to counts and a history set, both guarded by the
 * store's mutex. Opening a program raises its count and wraps that count in a handle; the last
 * copy of the handle gives it back, and the files go once neither the counts nor the history names
 * the program. Deletions made under the mutex are only noted there and logged after it is
 * released. Creation locks the folder when it can be made, and the sweep has to run after the
 * history and early handles have registered, because it deletes what neither names.
 */
#include "job/program_store.hpp"

#include "job/os_error_text.hpp"
#include "job/line_count.hpp"
#include "logging/logging.hpp"
#include "utf8_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaline::job {
namespace {

const Logger& logger() {
    static const Logger logger = log_target("tessaline_core::programs");
    return logger;
}

// What a removal under the store's mutex leaves to log once the mutex is
// released: the logger has locks of its own.
struct RemovalNote {
    std::string name;
    int error_number = 0;  // 0: removed
};

// Does no logging itself, so it can run under the mutex; the caller passes the result to
// log_removal later. The runs file goes first and its outcome is ignored, so the note speaks for
// the program file alone. An empty result means there was no program file to remove.
std::optional<RemovalNote> remove_files_quietly(const std::filesystem::path& folder, std::string_view name) {
    ::unlink(program_runs_path(folder, name).c_str());
    if (::unlink(program_path(folder, name).c_str()) == 0) return RemovalNote{std::string(name), 0};
    if (errno == ENOENT) return std::nullopt;
    return RemovalNote{std::string(name), errno};
}

void log_removal(const std::optional<RemovalNote>& note) {
    if (!note) return;
    if (note->error_number == 0) {
        logger()->debug("removed the program {}", note->name);
    } else {
        logger()->warn("cannot remove the program {}: {}", note->name, os_error_text(note->error_number));
    }
}

// The file name as text, or the empty text when it is not valid UTF-8.
std::string entry_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // Text that the UTF-8 repair would change is reported as empty. store_file_name classes an
    // empty name as Foreign, so the sweep leaves such an entry in place.
    if (to_valid_utf8(name) != name) return {};
    return name;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A UUID as the writers name their ".part" files: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dashes sit at 8, 13, 18 and 23 because the groups cover 0-7, 9-12, 14-17, 19-22 and
        // 24-35.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    return true;
}

bool is_part_name(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".part";
    // Both ends are checked before anything is cut off, so the two removals below cannot exceed
    // the length. For "runs-" that leaves 36 characters from a 46-character name.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    return is_uuid_text(name);
}

}  // namespace

// Besides validating, this guards the paths built from a name: neither "/" nor "." can pass, so a
// checked name cannot lead out of the folder.
bool is_program_name(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

// The returned sha256 is a view into file_name, so the caller must keep that text alive while
// using it. A known ending with a bad stem, such as "part.gcode", falls through to Foreign.
StoreFileName store_file_name(std::string_view file_name) {
    constexpr std::string_view gcode = ".gcode";
    constexpr std::string_view runs = ".runs.json";
    if (file_name.ends_with(gcode)) {
        const std::string_view stem = file_name.substr(0, file_name.size() - gcode.size());
        if (is_program_name(stem)) return {StoreFileKind::Program, stem};
    } else if (file_name.ends_with(runs)) {
        const std::string_view stem = file_name.substr(0, file_name.size() - runs.size());
        if (is_program_name(stem)) return {StoreFileKind::RunsFile, stem};
    } else if (is_part_name(file_name, "upload-") || is_part_name(file_name, "runs-")) {
        return {StoreFileKind::Part, {}};
    }
    return {StoreFileKind::Foreign, {}};
}

// ---------------------------------------------------------------------------
// Handles

struct ProgramHandle::Reference {
    std::string sha256;
    std::shared_ptr<ProgramStore> store;
    std::uint64_t size = 0;
    std::uint64_t lines = 0;

    Reference(std::string sha256, std::shared_ptr<ProgramStore> store, std::uint64_t size, std::uint64_t lines)
        : sha256(std::move(sha256)), store(std::move(store)), size(size), lines(lines) {}
    // One Reference stands for exactly one count; a copy would give the same count back twice.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    // The body runs before the members are destroyed, so the store and the name are both still
    // alive during the release, even when this is the last owner of the store.
    ~Reference() { store->release_program_reference(sha256); }
};

const std::string& ProgramHandle::sha256() const { return reference_->sha256; }
std::uint64_t ProgramHandle::size() const { return reference_->size; }
std::uint64_t ProgramHandle::lines() const { return reference_->lines; }
ProgramStore& ProgramHandle::store() const { return *reference_->store; }

// ---------------------------------------------------------------------------
// The store

ProgramStore::ProgramStore(Private, std::filesystem::path folder, int lock_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd) {}

ProgramStore::~ProgramStore() {
    // Closing the descriptor also ends the flock on the folder. Since every handle's reference
    // owns the store, the lock lasts at least as long as the last handle.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The caller must have raised the count already; nothing is counted here. shared_from_this needs
// the store to be owned by a shared_ptr, which create_program_store sees to.
ProgramHandle ProgramStore::adopt_counted_reference(std::string sha256, std::uint64_t size, std::uint64_t lines) {
    return ProgramHandle(
        std::make_shared<const ProgramHandle::Reference>(std::move(sha256), shared_from_this(), size, lines));
}

void ProgramStore::release_program_reference(const std::string& sha256) {
    std::optional<RemovalNote> note;
    {
        std::lock_guard lock(mutex_);
        auto it = open_counts_.find(sha256);
        if (it == open_counts_.end()) return;
        if (--it->second == 0) {
            // Entries at zero are erased rather than kept, because the sweep and the history
            // release take the mere presence of a name to mean that it is open.
            open_counts_.erase(it);
            // Still under the mutex: no open or writer can count a new
            // reference between the decision and the deletion.
            if (removing_ && !history_.contains(sha256)) note = remove_files_quietly(folder_, sha256);
        }
    }
    log_removal(note);
}

// Holds the mutex until the object is destroyed. The mutex is not recursive, so the same thread
// must not call open_program or drop the last copy of a handle meanwhile. Only a plain pointer to
// the store is kept, so the store must outlive the lock.
ProgramStoreLock::ProgramStoreLock(ProgramStore& store) : store_(&store), lock_(store.mutex_) {}
// The returned map may be used only while this lock object lives.
ProgramOpenCounts& ProgramStoreLock::open_counts() const { return store_->open_counts_; }
ProgramStoreLock lock_program_store(ProgramStore& store) { return ProgramStoreLock(store); }

Result<std::shared_ptr<ProgramStore>> create_program_store(const std::filesystem::path& data_dir) {
    std::filesystem::path folder = data_dir / "programs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int lock_fd = -1;
    if (ec) {
        logger()->warn("cannot create the programs' folder {}: {}", folder.string(), ec.message());
    } else {
        // Said at start, where the user looks, rather than by the first
        // upload's error.
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            logger()->warn("cannot write the programs' folder {}: {}; uploads and jobs fail until it can be written",
                           folder.string(), os_error_text(errno));
        // Close-on-exec: a child such as the update helper must not inherit
        // the lock and keep the store busy after this server has gone.
        lock_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd < 0) return fail(fmt::format("cannot lock the program store {}: {}", folder.string(), os_error_text(errno)));
        int rc;
        do {
            // The lock is tried without waiting, so a second server fails at once instead of
            // hanging at start. Only an interrupted call is repeated.
            rc = ::flock(lock_fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Saved first, because close may overwrite errno and the choice of message below
            // depends on it.
            const int error_number = errno;
            ::close(lock_fd);
            if (error_number == EWOULDBLOCK) {
                return fail(fmt::format("the program store {} is in use by another server", folder.string()));
            }
            return fail(fmt::format("cannot lock the program store {}: {}", folder.string(), os_error_text(error_number)));
        }
    }
    // The constructor is public so that make_shared can reach it, but its Private argument can be
    // named only by the class and its friends.
    return std::make_shared<ProgramStore>(ProgramStore::Private{}, std::move(folder), lock_fd);
}

Result<std::optional<ProgramHandle>> open_program(ProgramStore& store, std::string_view sha256) {
    if (!is_program_name(sha256)) return std::optional<ProgramHandle>();
    const std::filesystem::path path = program_path(store.folder_, sha256);
    std::uint64_t size = 0;
    {
        // The existence check and the count share one locked section, so no release can delete the
        // program between them. Reading the file happens after the mutex is released, since a
        // large program would hold up everyone else.
        std::lock_guard lock(store.mutex_);
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return std::optional<ProgramHandle>();
            return fail(os_error_text(errno));
        }
        size = static_cast<std::uint64_t>(info.st_size);
        // A new name starts at 0 and becomes 1; a name that already stands at 2 becomes 3.
        ++store.open_counts_.try_emplace(std::string(sha256), 0).first->second;
    }
    // The reference exists from here on; a failure gives it back.
    const std::string name(sha256);
    // This is the ordinary release: if the count falls to zero and the history does not keep the
    // program, its files are removed as well.
    auto give_back = [&](int error_number) {
        store.release_program_reference(name);
        return fail(os_error_text(error_number));
    };

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return give_back(errno);
    LineCount count;
    std::vector<char> piece(65536);
    for (;;) {
        // Reads in pieces of up to 64 KiB, so memory use does not grow with the program. A short
        // read is fine, as only the n bytes received are counted.
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return give_back(error_number);
        }
        if (n == 0) break;
        count.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return store.adopt_counted_reference(name, size, count.total());
}

void keep_program_for_history(ProgramStore& store, std::string_view sha256) {
    if (!is_program_name(sha256)) return;
    std::lock_guard lock(store.mutex_);
    store.history_.emplace(sha256);
}

bool is_kept_for_history(ProgramStore& store, std::string_view sha256) {
    if (!is_program_name(sha256)) return false;
    std::lock_guard lock(store.mutex_);
    return store.history_.contains(sha256);
}

void release_program_for_history(ProgramStore& store, std::string_view sha256) {
    if (!is_program_name(sha256)) return;
    std::optional<RemovalNote> note;
    {
        std::lock_guard lock(store.mutex_);
        if (auto it = store.history_.find(sha256); it != store.history_.end()) store.history_.erase(it);
        // This check does not depend on the name having been in the set: an unopened program is
        // removed either way. If a handle still holds it, the files stay and the last release
        // removes them.
        if (store.removing_ && !store.open_counts_.contains(sha256)) {
            note = remove_files_quietly(store.folder_, sha256);
        }
    }
    log_removal(note);
}

void stop_removing_programs(ProgramStore& store) {
    std::lock_guard lock(store.mutex_);
    // Read by the two release functions only; sweep_programs and remove_program_files delete
    // regardless of it.
    store.removing_ = false;
}

// Works without the mutex, so the sum is a snapshot. A program of 1000 bytes with a runs file of
// 200 gives 1200, and with no runs file 1000.
std::uint64_t kept_program_size(ProgramStore& store, std::string_view sha256) {
    if (!is_program_name(sha256)) return 0;
    std::uint64_t total = 0;
    struct stat info{};
    if (::stat(program_path(store.folder(), sha256).c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    if (::stat(program_runs_path(store.folder(), sha256).c_str(), &info) == 0) {
        total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

// Consults neither the open counts nor the history; the caller must know that nobody needs the
// program.
void remove_program_files(const std::filesystem::path& folder, std::string_view sha256) {
    if (!is_program_name(sha256)) return;
    log_removal(remove_files_quietly(folder, sha256));
}

void sweep_programs(ProgramStore& store) {
    // The folder is listed before the mutex is taken, to keep the locked part short. Whether a
    // file is wanted is decided later under the mutex, so a program counted in between is still
    // spared.
    std::vector<std::filesystem::path> entries;
    {
        std::error_code ec;
        std::filesystem::directory_iterator it(store.folder_, ec);
        if (ec) return;
        for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            entries.push_back(it->path());
        }
    }

    std::vector<std::filesystem::path> removed;
    std::size_t foreign = 0;
    {
        std::lock_guard lock(store.mutex_);
        for (const auto& path : entries) {
            // Must outlive kind, whose sha256 points into this string.
            const std::string name = entry_name(path);
            const StoreFileName kind = store_file_name(name);
            bool remove = false;
            switch (kind.kind) {
            case StoreFileKind::Program:
            case StoreFileKind::RunsFile:
                remove = !store.history_.contains(kind.sha256) && !store.open_counts_.contains(kind.sha256);
                break;
            // No count covers a part file, so an upload under way would lose its file; the sweep
            // therefore belongs before the first writer.
            case StoreFileKind::Part: remove = true; break;
            case StoreFileKind::Foreign: ++foreign; break;
            }
            if (!remove) continue;
            // A folder stays: unlink removes files only.
            ::unlink(path.c_str());
            removed.push_back(path);
        }
    }
    for (const auto& path : removed) logger()->debug("removing {}", path.string());
    if (foreign > 0) {
        logger()->info("leaving alone {} files in {} that the program store did not make", foreign,
                       store.folder_.string());
    }
}

// Does not check the name; open_program and remove_program_files do so before they build a path.
// store_file_name recognises the names made here and in program_runs_path.
std::filesystem::path program_path(const std::filesystem::path& folder, std::string_view sha256) {
    return folder / fmt::format("{}.{}", sha256, "gcode");
}

std::filesystem::path program_runs_path(const std::filesystem::path& folder, std::string_view sha256) {
    return folder / fmt::format("{}.{}", sha256, "runs.json");
}

std::filesystem::path program_handle_path(const ProgramHandle& handle) {
    return program_path(handle.store().folder(), handle.sha256());
}

cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open_stored_program(const ProgramHandle& handle) {
    return open_file_reader(program_handle_path(handle));
}

}  // namespace tessaline::job
