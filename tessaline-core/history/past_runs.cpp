/*
 * Brings a past run back from the history as its job, its program or both. Each function starts
 * from a copy of the index record, then reads the run file, opens a program in the program store,
 * or does both in that order. An empty result means that the run or something it needs is not
 * there; an error means that reading or opening failed.
 */
#include "history/past_runs.hpp"

#include "history/run_file.hpp"

namespace tessaline::history {

Result<std::optional<RanJob>> read_history_job(HistoryStore& store, std::string_view id) {
    // Has to come before the file is read: run_file_path gives none for such a text, and its
    // result is dereferenced below without a test.
    if (!is_run_id(id)) return std::nullopt;
    if (!find_history_record(store, id)) return std::nullopt;
    bool missing = false;
    auto text = read_whole_file(*run_file_path(store, id), &missing);
    if (!text) {
        if (missing) return std::nullopt;
        return std::unexpected(text.error());
    }
    auto file = read_ran_of(*text);
    if (!file) return fail(file.error().text());
    if (file->job) return std::move(*file->job);
    return ran_job_of_bare_program(file->record);
}

Result<std::optional<PastJob>> load_history_job(HistoryStore& store, std::string_view id) {
    auto record = find_history_record(store, id);
    if (!record) return std::nullopt;
    const std::string& kept_name = record->source ? record->source->sha256 : record->program_hash;
    const bool kept = record->source ? record->source->kept : record->program_kept;
    if (!kept) return std::nullopt;
    auto job = read_history_job(store, id);
    if (!job) return std::unexpected(std::move(job.error()));
    // The job in the run file must name the program the index record says is kept; on a mismatch
    // nothing is returned, so a job is not paired with another program.
    if (!*job || (*job)->source.sha256 != kept_name) return std::nullopt;
    auto handle = job::open_program(store.programs(), kept_name);
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (!*handle) return std::nullopt;
    return PastJob{std::move(**job), std::move(**handle)};
}

Result<std::optional<PastProgram>> open_history_program(HistoryStore& store, std::string_view id) {
    auto record = find_history_record(store, id);
    if (!record || !record->program_kept) return std::nullopt;
    auto handle = job::open_program(store.programs(), record->program_hash);
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (!*handle) return std::nullopt;
    return PastProgram{std::move(*record), std::move(**handle)};
}

}  // namespace tessaline::history
