#pragma once
// The job store: the job that the apps work on, kept across restarts in the
// folder "jobs" of the data folder (`<id>.json`, with the hub's kept revisions
// in the folder `<id>`), and the surface maps that jobs use, in
// "surface-maps" (`<sha256>.json`). At start it gives back the most recently
// updated valid job with handles on its programs; the hub's job runner writes
// the job file and removes job files and unused surface maps through it.

#include "error.hpp"
#include "job/program_store.hpp"

#include <tessaline/job/job.hpp>
#include <tessaline/job/surface_map.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaline::job {

struct JobStore {
    std::filesystem::path jobs_folder;
    std::filesystem::path surface_maps_folder;
};

// The job that comes back at start, with handles that hold its programs
// through the program store's sweep.
struct KeptJob {
    Job job;
    ProgramHandle source;
    std::optional<ProgramHandle> product;  // when "run"."product" names a program still stored
};

struct OpenedJobStore {
    JobStore store;
    std::optional<KeptJob> job;
};

// Whether the text may name a job's files: 1 to 64 ASCII letters, digits or
// "-".
bool is_job_id(std::string_view text);

// Opens the store of the data folder and brings the kept job back: a job
// whose source program is gone is forgotten and its file removed; one whose
// source program cannot be opened is left on disk for a later start.
OpenedJobStore open_job_store(const std::filesystem::path& data_dir, ProgramStore& programs);

// The one job of the folder that wins (the greatest "updatedAt", the later
// listed among equals); the files of the others are removed, a document of a
// newer version is set aside as `<id>.v<n>.newer`.
std::optional<Job> load_job_store(const std::filesystem::path& jobs_folder);

// Removes `<id>.json` and the folder `<id>` (without following links inside
// it) from the folder; nothing for a text that is not a job id. The outcome
// is the removal of the folder's (a folder that does not exist is a failure).
Result<> remove_job_files(const std::filesystem::path& folder, std::string_view id);

// What the store makes of a name in the surface-maps folder: a map
// `<sha256>.json`, the leftover `<sha256>.json.tmp` of its interrupted write, or
// a name the store never made (the data folder is often the user's home), which
// it never touches.
enum class SurfaceMapFileKind { Map, Temporary, Foreign };
struct SurfaceMapFileName {
    SurfaceMapFileKind kind;
    std::string_view name;  // the map's name, for a map or its temporary file
};
SurfaceMapFileName surface_map_file_name(std::string_view file_name);

// Removes every surface map whose name is not in the set, and every leftover
// temporary file of a map's write; other names stay.
void prune_surface_maps(const JobStore& store, const std::set<std::string, std::less<>>& keep);

// The surface map kept as "<name>.json" in the folder; none unless `name` is
// 64 lower-case hexadecimal digits and the file holds a valid map.
std::optional<SurfaceMap> load_surface_map(const std::filesystem::path& folder, std::string_view name);

// Whether the name is a backup `<id>.v<n>.bak` as the conversion of an
// earlier layout sets one aside (`n` one or more digits), for an id that
// `is_id` accepts.
bool is_backup_name(std::string_view file_name, bool (*is_id)(std::string_view));

// Removes every backup (`is_backup_name`) of the folder and no other file;
// failures are ignored.
void remove_backup_files(const std::filesystem::path& folder, bool (*is_id)(std::string_view));

}  // namespace tessaline::job
