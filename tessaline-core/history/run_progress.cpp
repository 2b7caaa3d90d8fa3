#include "history/run_progress.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include "atomic_file.hpp"
#include "history/job_check.hpp"
#include "history/record_run.hpp"
#include "history/run_file.hpp"
#include "job/program_store.hpp"
#include "logging/logging.hpp"

namespace tessaline::history {
namespace {

const Logger& progress_log() {
    static const Logger logger = log_target("tessaline_core::history::store");
    return logger;
}

void remove_progress_file(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) progress_log()->warn("cannot remove {}: {}", path.string(), error.message());
}

// The recorded run of that start and program, if the history holds one.
std::optional<RunRecord> indexed_run(HistoryStore& store, std::int64_t started_at, std::string_view program) {
    IndexLock lock = store.lock_index();
    const auto& records = lock.records();
    const auto found = std::ranges::find_if(records, [&](const RunRecord& record) {
        return record.started_at == started_at && record.program_hash == program;
    });
    if (found == records.end()) return std::nullopt;
    return *found;
}

// The name a failed atomic write leaves behind.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    return temp;
}

// The run recorded, from a copy: a run whose record fails stays whole for
// the next try. A run whose file was written but not the index that lists it
// is recorded: the file is its lasting record and the index in memory holds
// it. A run that stays unrecorded keeps its surface maps in use.
Result<RunRecord> record_run_once(HistoryStore& history, const FinishedRun& run) {
    auto recorded = record_finished_run(history, FinishedRun(run));
    if (recorded) return recorded;
    if (auto listed = indexed_run(history, run.record.started_at, run.program.sha256())) return *std::move(listed);
    if (run.job) history.add_maps_in_use(recipe_surface_maps(run.job->job.recipe));
    return recorded;
}

// A program of the store by its name, or none, with why.
std::optional<job::ProgramHandle> open_kept_program(job::ProgramStore& programs, std::string_view sha256,
                                                    std::string* why) {
    auto opened = job::open_program(programs, sha256);
    if (!opened) {
        if (why) *why = opened.error().chain();
        return std::nullopt;
    }
    if (!*opened && why) *why = "it is no longer stored";
    return std::move(*opened);
}

}  // namespace

RunKey run_key(const FinishedRun& run) { return RunKey{run.record.started_at, run.program.sha256()}; }

std::filesystem::path run_progress_path(const std::filesystem::path& history_folder) {
    return history_folder / "running.json";
}

RunProgress run_progress_of(const FinishedRun& run) {
    RunProgress progress;
    progress.record = run.record;
    progress.record.program_hash = run.program.sha256();
    progress.trace = run.trace;
    if (run.job) progress.job = run.job->job;
    return progress;
}

std::string write_run_progress(const RunProgress& progress) {
    std::string out;
    json::Writer writer(out);
    json::write(writer, progress);
    return out;
}

json::Result<RunProgress> read_run_progress(std::string_view text) { return json::read<RunProgress>(text); }

std::int64_t run_progress_interval_ms(std::size_t entries) {
    constexpr std::size_t kEntriesPerSecond = 4000;
    constexpr std::int64_t kLongest = 10000;
    const auto seconds = 1 + entries / kEntriesPerSecond;
    return std::min<std::int64_t>(kLongest, static_cast<std::int64_t>(seconds) * 1000);
}

std::uint64_t RunProgressFile::take_ticket() {
    std::lock_guard lock(mutex_);
    return next_ticket_++;
}

void RunProgressFile::save(std::uint64_t ticket, const FinishedRun& run) {
    // Built outside the lock: a long trace delays only its own save.
    const auto key = run_key(run);
    const auto bytes = write_run_progress(run_progress_of(run));
    std::lock_guard lock(mutex_);
    if (ticket <= written_ticket_ || discarded_ == key) return;
    written_ticket_ = ticket;
    if (history_ && !waiting_.empty()) record_waiting_locked(*history_);
    // A run that ended keeps the file until its record is written: it is
    // whole, where this one is still in memory and ends with a record of its own.
    if (!waiting_.empty()) return;
    if (auto written = write_file_atomically(path_, bytes); !written) {
        progress_log()->warn("cannot keep the progress of the job: {}", written.error().chain());
        return;
    }
    in_file_ = key;
    in_file_ended_ = false;
}

void RunProgressFile::discard(const RunKey& key) {
    std::lock_guard lock(mutex_);
    discarded_ = key;
    if (in_file_ != key) return;
    in_file_.reset();
    remove_progress_file(path_);
}

Result<RunRecord> RunProgressFile::record_ended(HistoryStore& history, FinishedRun run) {
    const auto key = run_key(run);
    std::lock_guard lock(mutex_);
    record_waiting_locked(history);
    // Recorded or waiting, the run is no longer the file's to follow.
    discarded_ = key;
    auto recorded = record_run_once(history, run);
    if (recorded) {
        if (in_file_ == key) {
            in_file_.reset();
            in_file_ended_ = false;
            remove_progress_file(path_);
        }
        return recorded;
    }
    progress_log()->warn("the run of {} is kept until its record can be written", run.record.name);
    waiting_.push_back(std::move(run));
    keep_first_waiting_locked();
    return recorded;
}

std::vector<RunRecord> RunProgressFile::record_waiting(HistoryStore& history) {
    std::lock_guard lock(mutex_);
    return record_waiting_locked(history);
}

std::size_t RunProgressFile::waiting_count() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<RunRecord> RunProgressFile::record_waiting_locked(HistoryStore& history) {
    std::vector<RunRecord> written;
    if (waiting_.empty()) return written;
    std::vector<FinishedRun> still;
    for (auto& run : waiting_) {
        auto recorded = record_run_once(history, run);
        if (!recorded) {
            // Said once when the run began to wait; a full disk fails every try.
            progress_log()->debug("the run of {} still waits for its record: {}", run.record.name,
                                  recorded.error().chain());
            still.push_back(std::move(run));
            continue;
        }
        progress_log()->info("recorded the run {} of {}, which had waited for its record", recorded->id,
                             recorded->name);
        written.push_back(std::move(*recorded));
        // The file goes with the run it holds, ended or as last saved.
        if (in_file_ == run_key(run)) {
            in_file_.reset();
            in_file_ended_ = false;
            remove_progress_file(path_);
        }
    }
    waiting_ = std::move(still);
    keep_first_waiting_locked();
    return written;
}

void RunProgressFile::keep_first_waiting_locked() {
    if (waiting_.empty()) return;
    const FinishedRun& first = waiting_.front();
    const auto key = run_key(first);
    if (in_file_ == key && in_file_ended_) return;
    auto progress = run_progress_of(first);
    progress.ended = true;
    if (auto written = write_file_atomically(path_, write_run_progress(progress)); !written) {
        // What the file held stays (this run's last save, at best); the
        // half-written copy goes, so as not to hold the space it took.
        std::error_code ignored;
        std::filesystem::remove(temporary_path(path_), ignored);
        progress_log()->warn("cannot keep the run of {} that waits for its record in {}: {}", first.record.name,
                             path_.string(), written.error().chain());
        return;
    }
    in_file_ = key;
    in_file_ended_ = true;
}

std::optional<RunRecord> recover_run_in_progress(HistoryStore& store) {
    const auto path = run_progress_path(store.folder());
    StateFileProblem problem = StateFileProblem::None;
    auto text = read_whole_file(path, problem);
    if (!text) {
        if (problem == StateFileProblem::Refused) {
            // A link, a FIFO, a device or a file larger than any run leaves:
            // not ours, like a torn file.
            progress_log()->warn("cannot read {}: {}; it is removed", path.string(), text.error().chain());
            remove_progress_file(path);
        } else if (problem != StateFileProblem::Missing) {
            progress_log()->warn("cannot read {}: {}", path.string(), text.error().chain());
        }
        return std::nullopt;
    }
    auto progress = read_run_progress(*text);
    if (!progress || progress->version != kRunProgressVersion) {
        // An atomic write never leaves half a file: this one is not ours to read.
        const auto why = progress ? fmt::format("version {} is not known", progress->version) : progress.error().text();
        progress_log()->warn("cannot read {}: {}; it is removed", path.string(), why);
        remove_progress_file(path);
        return std::nullopt;
    }
    auto& record = progress->record;
    if (indexed_run(store, record.started_at, record.program_hash)) {
        // The run was recorded and the server went before the file did.
        remove_progress_file(path);
        return std::nullopt;
    }

    std::string why;
    auto program = open_kept_program(store.programs(), record.program_hash, &why);
    if (!program) {
        progress_log()->warn("cannot record the job {} cut short: its program {} cannot be opened: {}", record.name,
                             record.program_hash, why);
        remove_progress_file(path);
        return std::nullopt;
    }
    std::optional<FinishedJob> job;
    if (progress->job) {
        // Without its source the run is recorded as its program alone.
        if (auto source = open_kept_program(store.programs(), progress->job->source.sha256, nullptr)) {
            job = FinishedJob{std::move(*progress->job), std::move(*source)};
        }
    }
    // The server went with the run: it ended with the machine's link, at the
    // last save, whatever the trace says of its state. A run that had ended
    // ended as it says.
    const bool ended = progress->ended.value_or(false);
    if (!ended && record.outcome != RunOutcome::Alarm) record.outcome = RunOutcome::Disconnected;
    record.id.clear();
    FinishedRun run{std::move(record), std::move(job), std::move(progress->trace), std::move(*program)};
    auto recorded = record_finished_run(store, std::move(run));
    if (!recorded) {
        progress_log()->warn("cannot record the job cut short: {}", recorded.error().chain());
        return std::nullopt;
    }
    if (ended) {
        progress_log()->info("recorded the job {} of {}, which had ended before its record could be written",
                             recorded->id, recorded->name);
    } else {
        progress_log()->info("recorded the job {} of {}, cut short at line {} by the server's end", recorded->id,
                             recorded->name, recorded->stopped_line.value_or(0));
    }
    remove_progress_file(path);
    return *recorded;
}

std::optional<StoppedAt> recorded_stop(HistoryStore& store, std::int64_t started_at, std::string_view program) {
    const auto record = indexed_run(store, started_at, program);
    if (!record) return std::nullopt;
    const auto path = run_file_path(store, record->id);
    if (!path) return std::nullopt;
    auto text = read_whole_file(*path);
    if (!text) return std::nullopt;
    auto ran = read_ran_of(*text);
    if (!ran || !ran->job) return std::nullopt;
    return ran->job->stopped_at;
}

}  // namespace tessaline::history
