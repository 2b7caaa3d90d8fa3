#pragma once
// The program store: every G-code program the server may run, kept once in the
// folder "programs" of the data folder under the SHA-256 of its bytes
// (`<sha256>.gcode`, with its runs file `<sha256>.runs.json` when it has one).
//
// Whoever needs a program holds a `ProgramHandle`; a program's files stay while
// a handle exists or while the history keeps the program, and go with the last
// of them. The store sweeps its folder once at start, after the history and the
// job store have taken what they keep.
//
// The data folder is often the user's home, so the folder may hold files of
// the user's: the store removes, replaces and opens only the names it makes
// itself (`store_file_name`) and leaves every other entry untouched.
//
// One mutex guards the open counts and the history set. It is held for short
// sections only and no other lock (not even the logger's) is taken while it is
// held; code that also holds the history's index lock takes that lock first.
//
// Every operation may block on the file system: run them on the blocking pool
// or in the machine service's task at start.

#include "error.hpp"

#include <tessaline/job/byte_io.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaline::job {

class ProgramStore;
class ProgramWriter;

// Whether the text is a program's name: exactly 64 digits "0"-"9" or letters
// "a"-"f". Upper-case hexadecimal is not a name.
bool is_program_name(std::string_view text);

// What the store makes of a name in its folder: a program `<sha256>.gcode`,
// its runs file `<sha256>.runs.json`, a writer's `upload-<uuid>.part` or
// `runs-<uuid>.part` (the UUID in its lower-case hyphenated form), or a name
// the store never made, which it never touches.
enum class StoreFileKind { Program, RunsFile, Part, Foreign };
struct StoreFileName {
    StoreFileKind kind;
    std::string_view sha256;  // the program's name, for a program or a runs file
};
StoreFileName store_file_name(std::string_view file_name);

// A counted reference on one stored program. Copies share the one reference;
// when the last copy goes, the reference is released, and the program's files
// are removed unless another handle holds it or the history keeps it.
class ProgramHandle {
public:
    const std::string& sha256() const;
    std::uint64_t size() const;   // bytes
    std::uint64_t lines() const;  // CR, LF and CR LF each end a line; an unended last line counts
    ProgramStore& store() const;

private:
    friend class ProgramStore;
    friend class ProgramWriter;
    struct Reference;
    explicit ProgramHandle(std::shared_ptr<const Reference> reference) : reference_(std::move(reference)) {}
    std::shared_ptr<const Reference> reference_;
};

using ProgramOpenCounts = std::map<std::string, std::uint64_t, std::less<>>;

// The store's mutex, held: the writers of arriving programs move a finished
// program into place and count its first reference under it.
class ProgramStoreLock {
public:
    ProgramOpenCounts& open_counts() const;

private:
    friend ProgramStoreLock lock_program_store(ProgramStore& store);
    explicit ProgramStoreLock(ProgramStore& store);
    ProgramStore* store_;
    std::unique_lock<std::mutex> lock_;
};

class ProgramStore : public std::enable_shared_from_this<ProgramStore> {
public:
    ProgramStore(const ProgramStore&) = delete;
    ProgramStore& operator=(const ProgramStore&) = delete;
    ~ProgramStore();

    // The programs folder.
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Private {};

public:
    ProgramStore(Private, std::filesystem::path folder, int lock_fd);

private:
    friend Result<std::shared_ptr<ProgramStore>> create_program_store(const std::filesystem::path& data_dir);
    friend class ProgramHandle;
    friend class ProgramStoreLock;
    friend class ProgramWriter;
    friend Result<std::optional<ProgramHandle>> open_program(ProgramStore& store, std::string_view sha256);
    friend void keep_program_for_history(ProgramStore& store, std::string_view sha256);
    friend bool is_kept_for_history(ProgramStore& store, std::string_view sha256);
    friend void release_program_for_history(ProgramStore& store, std::string_view sha256);
    friend void sweep_programs(ProgramStore& store);
    friend void stop_removing_programs(ProgramStore& store);

    // Wraps one reference already counted in the open counts (under the
    // store's mutex) in a handle, which gives it back when it goes.
    ProgramHandle adopt_counted_reference(std::string sha256, std::uint64_t size, std::uint64_t lines);
    // Lets go of one reference (the last holder of a handle).
    void release_program_reference(const std::string& sha256);

    std::filesystem::path folder_;
    int lock_fd_;  // the folder, opened and locked for the store's life; -1 when it could not be opened
    std::mutex mutex_;
    ProgramOpenCounts open_counts_;           // only names with a count of 1 or more
    std::set<std::string, std::less<>> history_;  // the names the history keeps
    bool removing_ = true;                        // false once the server stops
};

// Creates the store for the folder "programs" of the data folder, with its
// missing parents. A folder that cannot be created is logged and the store is
// made all the same (writing into it fails then). The store holds an
// exclusive lock on the folder for its life, so that two servers never sweep
// each other's programs: when another process holds it, the creation fails
// with "the program store {folder} is in use by another server".
[[nodiscard]] Result<std::shared_ptr<ProgramStore>> create_program_store(const std::filesystem::path& data_dir);

// A handle on a stored program: none when the text is not a program's name or
// the program is not stored, the operating system's error when its file
// cannot be read (the reference taken meanwhile is given back).
[[nodiscard]] Result<std::optional<ProgramHandle>> open_program(ProgramStore& store, std::string_view sha256);

// The history set. A text that is not a program's name is never kept: keeping
// it does nothing, it is never kept, releasing it removes nothing and its size
// is 0.
void keep_program_for_history(ProgramStore& store, std::string_view sha256);
bool is_kept_for_history(ProgramStore& store, std::string_view sha256);
// Takes the name out of the history set and, when no handle holds the
// program, removes its files.
void release_program_for_history(ProgramStore& store, std::string_view sha256);
// The bytes of `<sha256>.gcode` and `<sha256>.runs.json`; a file whose
// information cannot be read counts 0.
std::uint64_t kept_program_size(ProgramStore& store, std::string_view sha256);

// Removes `<sha256>.runs.json` and `<sha256>.gcode` from the folder; a file
// already gone is silent, another failure is logged. Not for a text that is
// not a program's name.
void remove_program_files(const std::filesystem::path& folder, std::string_view sha256);

// The start-up sweep: removes every program file and runs file whose program
// is neither open nor kept for the history, and every writer's ".part" file.
// Any other entry stays; their number is logged once. Never fails.
void sweep_programs(ProgramStore& store);

// The server is stopping: from now on no release removes a program's files.
// The handles that the stopping service lets go of include the loaded job's,
// whose programs the next start needs to bring the job back; that start's
// sweep removes whatever nobody takes back.
void stop_removing_programs(ProgramStore& store);

// The store's mutex with access to the open counts.
[[nodiscard]] ProgramStoreLock lock_program_store(ProgramStore& store);

// `<sha256>.gcode` and `<sha256>.runs.json` in the programs folder.
std::filesystem::path program_path(const std::filesystem::path& folder, std::string_view sha256);
std::filesystem::path program_runs_path(const std::filesystem::path& folder, std::string_view sha256);
std::filesystem::path program_handle_path(const ProgramHandle& handle);

// The handle's `<sha256>.gcode`, opened for reading.
[[nodiscard]] cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> open_stored_program(const ProgramHandle& handle);

}  // namespace tessaline::job
