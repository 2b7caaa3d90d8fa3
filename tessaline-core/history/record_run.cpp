/*
 * Turns a finished run into a run file and an entry in the index. record_finished_run wraps
 * store_run, which first settles which job ran and translates its trace without the index lock,
 * then holds that lock through the keep marks, the id, the run file, retention and the index
 * write. The run file is written before the index that lists it. Retention undoes the keep marks:
 * it releases a program once no indexed record keeps it any longer.
 */
#include "history/record_run.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "history/job_check.hpp"
#include "history/run_file.hpp"
#include "logging/logging.hpp"

namespace tessaline::history {
namespace {

const Logger& record_log() {
    static const Logger logger = log_target("tessaline_core::history::store");
    return logger;
}

// The size of a file, 0 when its information cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// A record whose id names no file counts as 0 bytes, as does a file that is gone.
std::uint64_t run_file_size(const HistoryStore& store, const RunRecord& record) {
    const auto path = run_file_path(store, record.id);
    return path ? file_size_or_zero(*path) : 0;
}

// What a failed atomic write of the path left behind; a folder in its place
// is not ours and stays.
void remove_temporary_file(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    ::unlink(temp.c_str());
}

// Forgets the oldest runs while the history is over its limits; never the last one.
void apply_retention(HistoryStore& store, std::vector<RunRecord>& index) {
    if (index.size() < 2) return;
    // The loop below forgets from the front, so the oldest runs must stand first.
    sort_into_index_order(index);
    job::ProgramStore& programs = store.programs();

    std::uint64_t size = 0;
    for (const auto& record : index) size += run_file_size(store, record);
    // How many indexed records keep each program.
    std::map<std::string, std::uint64_t, std::less<>> keepers;
    for (const auto& record : index) {
        for (auto& name : kept_programs(record)) {
            // The size is added only when the count leaves 0: a program kept by three runs takes
            // its space once.
            if (keepers[name]++ == 0) size += job::kept_program_size(programs, name);
        }
    }

    // Sizes are read again on removal and may differ from those summed, so the total stops at 0
    // instead of wrapping round.
    auto subtract = [&size](std::uint64_t bytes) { size = bytes > size ? 0 : size - bytes; };
    std::size_t first = 0;
    // With five runs, a limit of three and the bytes within bounds, `first` stops at 2. One run
    // stays even when it alone exceeds max_bytes.
    while (index.size() - first > 1 && (index.size() - first > store.max_jobs || size > store.max_bytes)) {
        const RunRecord& oldest = index[first++];
        // An id that is not a run id names no file of ours: the run leaves the index, no file is touched.
        if (const auto path = run_file_path(store, oldest.id)) {
            // Measured before the removal, after which the size would read as 0.
            subtract(file_size_or_zero(*path));
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
        for (const auto& name : kept_programs(oldest)) {
            auto at = keepers.find(name);
            // Another remaining run still keeps this program, so neither its bytes nor its mark
            // may go yet.
            if (at == keepers.end() || --at->second > 0) continue;
            keepers.erase(at);
            subtract(job::kept_program_size(programs, name));
            job::release_program_for_history(programs, name);
        }
        record_log()->debug("forgot the job {} of {}", oldest.id, oldest.name);
    }
    index.erase(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

std::string new_run_id(std::int64_t started_at, const std::vector<RunRecord>& index) {
    const std::string base = fmt::format("{}", started_at);
    std::unordered_set<std::string_view> ids;
    for (const auto& record : index) ids.insert(record.id);
    if (!ids.contains(base)) return base;
    // With "1700" and "1700-1" taken, the next run that started at 1700 becomes "1700-2".
    for (std::uint64_t n = 1;; ++n) {
        std::string id = fmt::format("{}-{}", base, n);
        if (!ids.contains(id)) return id;
    }
}

cnc::io::IoResult<std::optional<StoppedAt>> translate_trace(RunTrace& trace, std::optional<std::uint64_t> stop_line,
                                                            ProvenanceSources& sources) {
    // The new lists are built aside and moved in only after the last read has succeeded, which
    // keeps the trace whole on failure.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> source_lines;
    lines.reserve(trace.lines.size());
    source_lines.reserve(trace.lines.size());
    for (const auto& [stamp, line] : trace.lines) {
        auto traced = job::read_provenance(sources, line);
        if (!traced) return std::unexpected(std::move(traced.error()));
        // A line without provenance is dropped from both lists, so their entries stay in step,
        // with the same stamps.
        if (!*traced) continue;
        lines.emplace_back(stamp, (*traced)->product_line);
        source_lines.emplace_back(stamp, (*traced)->piece, (*traced)->source_line);
    }
    std::optional<StoppedAt> stopped;
    if (stop_line) {
        auto traced = job::read_provenance(sources, *stop_line);
        if (!traced) return std::unexpected(std::move(traced.error()));
        if (*traced) stopped = StoppedAt{(*traced)->piece, (*traced)->source_line, (*traced)->product_line};
    }
    // From here on the line numbers count program lines; store_run checks this mark so as not to
    // translate a trace twice.
    trace.line_convention = LineConvention::Source;
    trace.lines = std::move(lines);
    trace.source_lines = std::move(source_lines);
    return stopped;
}

Result<RunRecord> store_run(HistoryStore& store, FinishedRun run) {
    job::ProgramStore& programs = store.programs();
    // Both handles stay until the keep marks are made, so that no program the
    // history is about to keep goes away in between.
    std::optional<job::ProgramHandle> program = std::move(run.program);
    std::optional<job::ProgramHandle> source;
    RunRecord record = std::move(run.record);
    record.program_hash = program->sha256();

    RanJob ran;
    // The job is believed only if its product is the very program that ran; otherwise the program
    // describes the run alone.
    if (run.job && run.job->job.product.checksum == record.program_hash) {
        ran = std::move(run.job->job);
        source = std::move(run.job->source);
    } else {
        ran = ran_job_of_bare_program(record);
    }
    run.job.reset();

    // The provenance is read before the index lock: a long program delays
    // only its own recording.
    RunTrace trace = std::move(run.trace);
    const std::filesystem::path program_file = job::program_handle_path(*program);
    std::optional<cnc::io::ReaderOpener> runs_opener;
    std::optional<std::string> skipped;
    // An empty recipe needs no runs file: the reader then works from the program alone.
    if (!ran.recipe.operations.empty()) {
        const auto runs_file = job::program_runs_path(programs.folder(), record.program_hash);
        struct stat info {};
        if (::stat(runs_file.c_str(), &info) != 0) {
            skipped = "its provenance is not beside it";
        } else {
            runs_opener = job::file_opener(runs_file);
        }
    }
    // Failed translation does not fail the recording: the trace is stored untranslated and
    // `stopped_at` stays unset.
    if (!skipped && trace.line_convention == LineConvention::NonBlank) {
        ProvenanceSources sources(job::file_opener(program_file), std::move(runs_opener));
        auto stopped = translate_trace(trace, record.stopped_line, sources);
        if (stopped) {
            ran.stopped_at = *stopped;
        } else {
            skipped = std::move(stopped.error().message);
        }
    }
    if (skipped) record_log()->warn("the job's trace stays in the sender's lines: {}", *skipped);

    // Held until the return, so that no other run can take the same id or change the index between
    // these steps.
    IndexLock lock = store.lock_index();
    std::vector<RunRecord>& index = lock.records();

    std::error_code ec;
    std::filesystem::create_directories(store.folder() / "jobs", ec);
    if (ec) return fail(ec.message());

    // One program may take at most a quarter of the space: with max_bytes at 256 MiB, a new one
    // over 64 MiB is not kept. One already kept stays so whatever its size.
    const std::uint64_t keep_limit = store.max_bytes / 4;
    auto decide = [&](const std::string& name) {
        return job::is_program_name(name) &&
               (job::is_kept_for_history(programs, name) || job::kept_program_size(programs, name) <= keep_limit);
    };
    record.program_kept = decide(record.program_hash);
    const bool source_kept = ran.source.sha256 == record.program_hash ? record.program_kept : decide(ran.source.sha256);
    record.source = KeptSource{ran.source.sha256, source_kept};
    record.maps = recipe_surface_maps(ran.recipe);
    // Needs the decisions stored in the record just above, since kept_programs reads them from
    // there. Once the marks are made, the handles can go.
    for (const auto& name : kept_programs(record)) job::keep_program_for_history(programs, name);
    source.reset();
    program.reset();

    record.id = new_run_id(record.started_at, index);
    // The record is copied in after its id is set, so the file and the index hold the same one.
    HistoryRunFile file{kRunFileVersion, record, std::move(trace), std::move(ran)};
    const auto path = run_file_path(store, record.id);
    // The path is always there: the id is made of digits and hyphens, at most 41 characters, which
    // is_run_id accepts.
    if (auto written = write_file_atomically(*path, write_run_file(file)); !written) {
        // On a full disk the half-written file holds what space there was:
        // it goes, so that the smaller writes after it (the run kept for a
        // later try, the other state files) may still fit.
        remove_temporary_file(*path);
        return std::unexpected(written.error());
    }

    index.push_back(record);
    apply_retention(store, index);
    // On failure the record stays in the index in memory, where record_run_once finds it and
    // counts the run as recorded.
    if (auto written = write_history_index(store, index); !written) {
        remove_temporary_file(store.folder() / "index.json");
        return std::unexpected(written.error());
    }
    return record;
}

Result<RunRecord> record_finished_run(HistoryStore& store, FinishedRun run) {
    std::vector<std::string> maps;
    // Read before the run is moved away. The maps are dropped after a failure too; record_run_once
    // adds them back for a run that must wait.
    if (run.job) maps = recipe_surface_maps(run.job->job.recipe);
    Result<RunRecord> result = store_run(store, std::move(run));
    store.remove_maps_in_use(maps);
    return result;
}

}  // namespace tessaline::history
