#include "history/run_progress.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include "atomic_file.hpp"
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
    if (auto written = write_file_atomically(path_, bytes); !written) {
        progress_log()->warn("cannot keep the progress of the job: {}", written.error().chain());
        return;
    }
    in_file_ = key;
}

void RunProgressFile::discard(const RunKey& key) {
    std::lock_guard lock(mutex_);
    discarded_ = key;
    if (in_file_ != key) return;
    in_file_.reset();
    remove_progress_file(path_);
}

std::optional<RunRecord> recover_run_in_progress(HistoryStore& store) {
    const auto path = run_progress_path(store.folder());
    bool missing = false;
    auto text = read_whole_file(path, &missing);
    if (!text) {
        if (!missing) progress_log()->warn("cannot read {}: {}", path.string(), text.error().chain());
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
    // last save, whatever the trace says of its state.
    if (record.outcome != RunOutcome::Alarm) record.outcome = RunOutcome::Disconnected;
    record.id.clear();
    FinishedRun run{std::move(record), std::move(job), std::move(progress->trace), std::move(*program)};
    auto recorded = record_finished_run(store, std::move(run));
    if (!recorded) {
        progress_log()->warn("cannot record the job cut short: {}", recorded.error().chain());
        return std::nullopt;
    }
    progress_log()->info("recorded the job {} of {}, cut short at line {} by the server's end", recorded->id,
                         recorded->name, recorded->stopped_line.value_or(0));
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
