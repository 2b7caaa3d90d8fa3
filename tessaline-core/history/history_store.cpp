/*
 * Holds the list of finished runs in memory and brings it into line with the run files when the
 * store is opened. Opening clears leftovers, converts old files, loads or rebuilds the index, adds
 * runs it missed and marks their programs as kept; only then is the store built and a changed
 * index written. Afterwards the list is reached through an IndexLock, while the names of maps in
 * use have a mutex of their own.
 */
#include "history/history_store.hpp"

#include <algorithm>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include <tessaline/json/record.hpp>

#include "atomic_file.hpp"
#include "history/run_file.hpp"
#include "logging/logging.hpp"

namespace tessaline::history {
namespace {

// The logger is made on the first call, not during static initialisation.
const Logger& logger() {
    static const Logger logger = log_target("tessaline_core::history::store");
    return logger;
}

std::filesystem::path index_path(const std::filesystem::path& history_folder) { return history_folder / "index.json"; }

// The extension of a name: the text after its last ".", unless that "." starts the name.
bool has_json_extension(const std::string& name) {
    // The match is exact: "a.json" passes, while "a.JSON", "a.json.tmp" and a bare ".json" do not.
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The stem comes from the file's name and the record from its content, so the stem and the
// record's id can differ.
struct RunFileEntry {
    std::string stem;
    RunRecord record;
};

// The readable records of the run files, in listing order; a file that cannot
// be listed, opened or read, or has no readable record, is left out silently.
std::vector<RunFileEntry> read_run_file_records(const std::filesystem::path& history_folder) {
    std::vector<RunFileEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(history_folder / "jobs", ec);
    if (ec) return entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!has_json_extension(name)) continue;
        StateFileProblem problem = StateFileProblem::None;
        auto text = read_whole_file(it->path(), problem);
        if (!text) {
            // Of the read failures only Refused is logged; the others skip the file without a
            // word.
            if (problem == StateFileProblem::Refused)
                logger()->warn("cannot read {}: {}; it is left out", it->path().string(), text.error().message());
            continue;
        }
        auto file = read_record_of(*text);
        if (!file) continue;
        // The 5 is the length of ".json", which has_json_extension has already found at the end of
        // the name.
        entries.push_back({name.substr(0, name.size() - 5), std::move(file->record)});
    }
    return entries;
}

// The run files of the run-id form whose record the index does not list: a
// stop between a run file and the index that names it must not lose the run,
// nor its kept programs at the next sweep.
std::vector<RunRecord> unlisted_runs(const std::filesystem::path& history_folder, const std::vector<RunRecord>& index) {
    std::unordered_set<std::string> ids;
    for (const auto& record : index) ids.insert(record.id);
    std::vector<RunRecord> added;
    for (auto& entry : read_run_file_records(history_folder)) {
        if (!is_run_id(entry.stem)) continue;
        // The set starts with the index's ids and grows with each run added, so two files that
        // repeat one record id add a single run, the first one listed.
        if (!ids.insert(entry.record.id).second) continue;
        added.push_back(std::move(entry.record));
    }
    sort_into_index_order(added);
    return added;
}

// The temporary files of the history's own atomic writes that a stop or a
// full disk left behind: "index.json.tmp", "running.json.tmp" and
// "jobs/<run id>.json.tmp". Only these names: a folder or a file of another
// name stays. A start holds the data folder alone (the program store's lock),
// so no write of another server can be under way.
void remove_stale_temporary_files(const std::filesystem::path& history_folder) {
    // These two names are tried without looking whether they exist; unlink fails on an absent
    // file, and the failure is simply not counted.
    std::vector<std::filesystem::path> stale{history_folder / "index.json.tmp", history_folder / "running.json.tmp"};
    std::error_code ec;
    std::filesystem::directory_iterator it(history_folder / "jobs", ec);
    // Testing ec here covers both a folder that cannot be opened and a listing that breaks off.
    // The paths are only collected in this loop, so the folder does not change while it is being
    // listed.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view kSuffix = ".json.tmp";
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        if (is_run_id(std::string_view(name).substr(0, name.size() - kSuffix.size()))) stale.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& path : stale) {
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    if (removed > 0) logger()->info("removed {} temporary files that earlier writes of the history left", removed);
}

}  // namespace

// ---------------------------------------------------------------------------
// The store and its locks

IndexLock::IndexLock(HistoryStore& store) : store_(&store), lock_(store.index_mutex_) {}

// The reference leads straight into the store, so it may be used only while this lock is held.
std::vector<RunRecord>& IndexLock::records() const { return store_->index_; }

HistoryStore::HistoryStore(std::filesystem::path folder, HistoryConversion conversion,
                           std::shared_ptr<job::ProgramStore> programs, std::vector<RunRecord> index)
    : folder_(std::move(folder)),
      conversion_(std::move(conversion)),
      programs_(std::move(programs)),
      index_(std::move(index)) {}

// A name is appended even when it is already there, so the list counts uses: two calls with "a"
// need two removals before "a" is gone.
void HistoryStore::add_maps_in_use(const std::vector<std::string>& names) {
    std::lock_guard lock(maps_mutex_);
    maps_in_use_.insert(maps_in_use_.end(), names.begin(), names.end());
}

void HistoryStore::remove_maps_in_use(const std::vector<std::string>& names) {
    std::lock_guard lock(maps_mutex_);
    for (const auto& name : names) {
        // Takes out one occurrence for each name given, so another user of the same map keeps its
        // own entry. A name that is not in the list is ignored.
        auto at = std::find(maps_in_use_.begin(), maps_in_use_.end(), name);
        if (at != maps_in_use_.end()) maps_in_use_.erase(at);
    }
}

std::vector<std::string> HistoryStore::maps_in_use() const {
    std::lock_guard lock(maps_mutex_);
    return maps_in_use_;
}

// ---------------------------------------------------------------------------
// The index

bool index_order(const RunRecord& a, const RunRecord& b) {
    // Oldest first, with equal start times ordered by id: (5, "b"), (5, "a"), (3, "z") become z,
    // a, b. The newest-first reader depends on this order.
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
}

void sort_into_index_order(std::vector<RunRecord>& records) {
    std::stable_sort(records.begin(), records.end(), index_order);
}

std::vector<RunRecord> scan_history_jobs(const std::filesystem::path& history_folder) {
    std::vector<RunRecord> records;
    // Takes each readable record whatever the file's stem, whereas unlisted_runs asks for the
    // run-id form.
    for (auto& entry : read_run_file_records(history_folder)) records.push_back(std::move(entry.record));
    sort_into_index_order(records);
    return records;
}

namespace {

std::vector<RunRecord> load_or_rebuild(const std::filesystem::path& history_folder, bool& rebuilt) {
    rebuilt = false;
    StateFileProblem problem = StateFileProblem::None;
    if (auto text = read_whole_file(index_path(history_folder), problem)) {
        // An empty but valid list is accepted as it is. Text that does not parse falls through to
        // the rebuild, as a missing file does.
        if (auto records = json::read<std::vector<RunRecord>>(*text)) return std::move(*records);
    } else if (problem == StateFileProblem::Refused) {
        logger()->warn("cannot read {}: {}; the index is made again from the jobs", index_path(history_folder).string(),
                       text.error().message());
    }
    rebuilt = true;
    std::vector<RunRecord> records = scan_history_jobs(history_folder);
    // A new data folder has no run files, so it starts with an empty index and no warning.
    if (!records.empty()) logger()->warn("rebuilt the job history's index from {} jobs", records.size());
    return records;
}

}  // namespace

std::vector<RunRecord> load_history_index(const std::filesystem::path& history_folder) {
    bool rebuilt = false;
    return load_or_rebuild(history_folder, rebuilt);
}

std::string history_index_json(const std::vector<RunRecord>& records) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out);
    json::write(writer, records);
    return out;
}

// Takes no lock itself: a caller that passes the store's own list must hold its IndexLock until
// this returns.
Result<> write_history_index(const HistoryStore& store, const std::vector<RunRecord>& records) {
    return write_file_atomically(index_path(store.folder()), history_index_json(records));
}

std::optional<std::filesystem::path> run_file_path(const HistoryStore& store, std::string_view id) {
    return run_file_path(store.folder(), id);
}

std::shared_ptr<HistoryStore> open_history_store(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<job::ProgramStore> programs) {
    const std::filesystem::path folder = data_dir / "history";
    remove_stale_temporary_files(folder);
    HistoryConversion conversion = convert_history_jobs(folder / "jobs");
    for (const auto& failure : conversion.failed) {
        logger()->warn("the job {} of the history stays as it was: {}", failure.id, failure.message);
    }
    const bool converted = !conversion.converted.empty();
    bool rebuilt = converted;
    // After a conversion the index is made from the run files and index.json is not read.
    // Otherwise load_or_rebuild sets the flag to tell which of the two sources it used.
    std::vector<RunRecord> index = converted ? scan_history_jobs(folder) : load_or_rebuild(folder, rebuilt);

    // A rebuilt index has read every run file already.
    std::vector<RunRecord> added = rebuilt ? std::vector<RunRecord>() : unlisted_runs(folder, index);
    if (!added.empty()) {
        index.insert(index.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        sort_into_index_order(index);
    }

    // This comes after the added runs are merged in, so that their programs are marked too, and
    // before programs is moved into the store below.
    for (const auto& record : index) {
        for (const auto& name : kept_programs(record)) job::keep_program_for_history(*programs, name);
    }

    // The count is taken now because conversion is moved from on the next line.
    const std::size_t converted_count = conversion.converted.size();
    auto store = std::make_shared<HistoryStore>(folder, std::move(conversion), std::move(programs), std::move(index));
    if (converted) logger()->info("converted {} jobs of the history", converted_count);
    // Only the elements of added were moved out, not the vector itself, so its size still gives
    // the number of runs.
    if (!added.empty()) logger()->warn("added {} jobs of the history that its index did not list", added.size());
    if (converted || !added.empty()) {
        IndexLock lock = store->lock_index();
        // A failed write is only logged, since the store already holds the complete list in
        // memory.
        if (auto written = write_history_index(*store, lock.records()); !written) {
            logger()->warn("cannot write the job history's index: {}", written.error().message());
        }
    }
    return store;
}

// ---------------------------------------------------------------------------
// Readers of the index

std::optional<RunRecord> find_history_record(HistoryStore& store, std::string_view id) {
    IndexLock lock = store.lock_index();
    for (const auto& record : lock.records()) {
        // Returns a copy, which stays valid after the lock is released.
        if (record.id == id) return record;
    }
    return std::nullopt;
}

std::vector<RunRecord> history_records_newest_first(HistoryStore& store) {
    IndexLock lock = store.lock_index();
    // The index is kept in ascending order, so copying it backwards is enough and no sort is
    // needed.
    return std::vector<RunRecord>(lock.records().rbegin(), lock.records().rend());
}

std::set<std::string, std::less<>> history_surface_maps(HistoryStore& store) {
    std::set<std::string, std::less<>> names;
    {
        // The inner block releases the index lock before maps_in_use takes the other mutex, so
        // this function does not hold both at once.
        IndexLock lock = store.lock_index();
        for (const auto& record : lock.records()) names.insert(record.maps.begin(), record.maps.end());
    }
    for (auto& name : store.maps_in_use()) names.insert(std::move(name));
    return names;
}

}  // namespace tessaline::history
