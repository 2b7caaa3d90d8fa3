#pragma once
// The run in progress on disk: "history/running.json" holds what the history
// would record of the run had it ended at the last save, so that a run the
// server never saw end (killed, a power loss) is still recorded at the next
// start, ended "disconnected" at its last known line.
//
// The job runner hands a copy of its run to the blocking pool about once a
// second (further apart as the trace grows), never once per line; a save is
// a whole atomic write. When the run's record is in the history, the file
// goes. Saves and removals of one file are serialised by the writer's lock
// ("run progress lock"); a save handed over before a removal of the same run
// but run after it is dropped, so that no ended run comes back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/json/error.hpp>
#include <tessaline/json/record.hpp>

#include "history/finished_run.hpp"
#include "history/history_record.hpp"
#include "history/history_store.hpp"
#include "history/ran_job.hpp"
#include "history/run_trace.hpp"

namespace tessaline::history {

inline constexpr std::uint32_t kRunProgressVersion = 1;

struct RunProgress {
    std::uint32_t version = kRunProgressVersion;
    // "programHash" set, "id" empty; "endedAt" the time of the save.
    RunRecord record;
    RunTrace trace;
    std::optional<RanJob> job;  // none when the program ran without its job
    // True when the run ended and its record could not be written: a start
    // records it as it ended, not as cut short.
    std::optional<bool> ended;
    friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

inline auto json_record(json::tag<RunProgress>) {
    return json::Record<RunProgress>("RunProgress")
        .field("version", &RunProgress::version)
        .field("record", &RunProgress::record)
        .field("trace", &RunProgress::trace)
        .field("job", &RunProgress::job)
        .field("ended", &RunProgress::ended, json::omit_empty);
}

// Which run a file or a save belongs to.
struct RunKey {
    std::int64_t started_at = 0;
    std::string program;  // the SHA-256 of the program that runs
    friend bool operator==(const RunKey&, const RunKey&) = default;
};
RunKey run_key(const FinishedRun& run);

// "<history folder>/running.json".
std::filesystem::path run_progress_path(const std::filesystem::path& history_folder);

// What the file holds of a run as it stands.
RunProgress run_progress_of(const FinishedRun& run);
std::string write_run_progress(const RunProgress& progress);
[[nodiscard]] json::Result<RunProgress> read_run_progress(std::string_view text);

// The milliseconds between two saves of a run whose trace holds `entries`
// samples: 1 s, one more for every 4000 samples, at most 10 s.
std::int64_t run_progress_interval_ms(std::size_t entries);

class RunProgressFile {
public:
    explicit RunProgressFile(std::filesystem::path path) : path_(std::move(path)) {}
    // With the history whose waiting records each save tries again first.
    RunProgressFile(std::filesystem::path path, std::shared_ptr<HistoryStore> history)
        : path_(std::move(path)), history_(std::move(history)) {}
    RunProgressFile(const RunProgressFile&) = delete;
    RunProgressFile& operator=(const RunProgressFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A number for a save about to be handed over; later saves get greater
    // ones. Taken on the thread that orders the saves (the service task).
    std::uint64_t take_ticket();
    // Writes the run unless a later save was written already or the run was
    // discarded; a failure is logged. Blocking: on the pool.
    void save(std::uint64_t ticket, const FinishedRun& run);
    // The run is recorded (or will never be): the file goes when it holds
    // this run, and later saves of it are dropped. Blocking: on the pool.
    void discard(const RunKey& key);

    // A run that ended goes into the history, after the ones still waiting
    // for their record. One whose record cannot be written (a full disk)
    // waits in memory, the first of them also in the file marked as ended,
    // and is tried again at the next save, the next end and the server's
    // end (`record_waiting`); when all of these fail, the next start records
    // it from the file. While a run waits in the file, the saves of a later
    // run are tried again but not written over it. Blocking: on the pool.
    [[nodiscard]] Result<RunRecord> record_ended(HistoryStore& history, FinishedRun run);
    // Tries the waiting records again, oldest first; the records written.
    std::vector<RunRecord> record_waiting(HistoryStore& history);
    std::size_t waiting_count();

private:
    std::vector<RunRecord> record_waiting_locked(HistoryStore& history);
    // Puts the first waiting run in the file, marked ended, unless it is
    // there already; a failed write leaves the file as it was.
    void keep_first_waiting_locked();

    std::filesystem::path path_;
    std::shared_ptr<HistoryStore> history_;
    std::vector<FinishedRun> waiting_;  // under the run progress lock, oldest first
    std::mutex mutex_;  // "run progress lock"
    std::uint64_t next_ticket_ = 1;
    std::uint64_t written_ticket_ = 0;
    std::optional<RunKey> in_file_;    // the run the last write of ours holds
    bool in_file_ended_ = false;       // and it is a run waiting for its record
    std::optional<RunKey> discarded_;  // the last run whose record is done
};

// At start, once the history is open: the run a killed server left in the
// file is recorded as "disconnected" (a run that had ended, as it ended)
// unless the history already holds it, and the file goes. An unreadable file is logged and removed. The record stored,
// when one was.
std::optional<RunRecord> recover_run_in_progress(HistoryStore& store);

// The stop position that the history recorded for the run that started at
// `started_at` with the program `program`: none when the history has no such
// run or it names no stop.
std::optional<StoppedAt> recorded_stop(HistoryStore& store, std::int64_t started_at, std::string_view program);

}  // namespace tessaline::history
