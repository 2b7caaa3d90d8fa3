#pragma once
// Reading past runs back: the job a run executed, a past job reopened with its
// kept source program, and the program a run executed. Each finds the run in
// the index first, so no file the index does not list is read; each answers
// none, never a failure, for a run, file or program that is gone.

#include <optional>
#include <string_view>

#include "error.hpp"
#include "history/history_record.hpp"
#include "history/history_store.hpp"
#include "history/ran_job.hpp"
#include "job/program_store.hpp"

namespace tessaline::history {

struct PastJob {
    RanJob job;
    job::ProgramHandle source;
};

struct PastProgram {
    RunRecord record;
    job::ProgramHandle program;
};

[[nodiscard]] Result<std::optional<RanJob>> read_history_job(HistoryStore& store, std::string_view id);
[[nodiscard]] Result<std::optional<PastJob>> load_history_job(HistoryStore& store, std::string_view id);
[[nodiscard]] Result<std::optional<PastProgram>> open_history_program(HistoryStore& store, std::string_view id);

}  // namespace tessaline::history
