#pragma once
// The run history of native mode: the index of every run it holds, kept in
// memory under the index lock and saved as "history/index.json", and the
// surface maps of runs that have ended and wait to be recorded, under a second
// lock. The run files in "history/jobs" are the lasting record; the index is a
// cache of them that is trusted when it reads cleanly.
//
// Locks: the index lock and the `maps_in_use` lock are never held together;
// code that also takes the program store's lock takes the index lock first. A
// holder that throws leaves either lock usable, with its list as it was left.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "history/history_conversion.hpp"
#include "history/history_record.hpp"
#include "job/program_store.hpp"

namespace tessaline::history {

inline constexpr std::uint64_t kHistoryMaxBytes = 268435456;
inline constexpr std::uint64_t kHistoryMaxJobs = 1000;

class HistoryStore;

// The index lock, held, with the index itself.
class IndexLock {
public:
    std::vector<RunRecord>& records() const;

private:
    friend class HistoryStore;
    explicit IndexLock(HistoryStore& store);
    HistoryStore* store_;
    std::unique_lock<std::mutex> lock_;
};

class HistoryStore {
public:
    HistoryStore(std::filesystem::path folder, HistoryConversion conversion,
                 std::shared_ptr<job::ProgramStore> programs, std::vector<RunRecord> index);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const HistoryConversion& conversion() const { return conversion_; }
    job::ProgramStore& programs() const { return *programs_; }

    // The limits of retention, applied when a run is recorded. Set them before
    // the store is shared.
    std::uint64_t max_bytes = kHistoryMaxBytes;
    std::uint64_t max_jobs = kHistoryMaxJobs;

    [[nodiscard]] IndexLock lock_index() { return IndexLock(*this); }

    // `maps_in_use`, each call under the second lock alone.
    void add_maps_in_use(const std::vector<std::string>& names);
    // Removes the first equal name for each of the names, in order.
    void remove_maps_in_use(const std::vector<std::string>& names);
    std::vector<std::string> maps_in_use() const;

private:
    friend class IndexLock;
    std::filesystem::path folder_;
    HistoryConversion conversion_;
    std::shared_ptr<job::ProgramStore> programs_;
    std::mutex index_mutex_;
    std::vector<RunRecord> index_;
    mutable std::mutex maps_mutex_;
    std::vector<std::string> maps_in_use_;
};

// Opens the history in "history" under the data folder: converts run files of
// the earlier layout, loads or rebuilds the index, adds the runs whose file
// the index does not list, and marks the programs its records keep. Never
// fails: every failure inside is logged or absorbed.
std::shared_ptr<HistoryStore> open_history_store(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<job::ProgramStore> programs);

// "index.json" when it reads cleanly, else the records of the run files.
std::vector<RunRecord> load_history_index(const std::filesystem::path& history_folder);
// The records of the run files, in index order.
std::vector<RunRecord> scan_history_jobs(const std::filesystem::path& history_folder);
// Saves the index; the caller holds the index lock and passes the index.
[[nodiscard]] Result<> write_history_index(const HistoryStore& store, const std::vector<RunRecord>& records);
// The compact text of "index.json".
std::string history_index_json(const std::vector<RunRecord>& records);

// Ascending "startedAt", then the id byte by byte.
bool index_order(const RunRecord& a, const RunRecord& b);
void sort_into_index_order(std::vector<RunRecord>& records);

// A copy of the first record in index order with exactly this id.
std::optional<RunRecord> find_history_record(HistoryStore& store, std::string_view id);
// Copies of every record, newest first.
std::vector<RunRecord> history_records_newest_first(HistoryStore& store);
// The surface maps the history still needs: the "maps" of every record and
// the names in `maps_in_use`.
std::set<std::string, std::less<>> history_surface_maps(HistoryStore& store);

// "<history folder>/jobs/<id>.json" of the store; none for a text that is not a run id.
std::optional<std::filesystem::path> run_file_path(const HistoryStore& store, std::string_view id);

}  // namespace tessaline::history
