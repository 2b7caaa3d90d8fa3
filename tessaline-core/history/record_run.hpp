#pragma once
// Recording a finished run: which programs the history keeps, the trace
// translated into program lines through the run's provenance, the run's id,
// its run file, its record in the index, retention within the history's
// limits, and the index saved.

#include <optional>

#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/provenance.hpp>

#include "error.hpp"
#include "history/finished_run.hpp"
#include "history/history_store.hpp"
#include "history/ran_job.hpp"
#include "history/run_trace.hpp"

namespace tessaline::history {

// The provenance reader of one run: an opener of the program file that ran,
// an optional opener of its runs file, and the reader's place between calls.
using ProvenanceSources = job::ProvenanceReader;

// Records one run and gives its record as stored, then forgets the run's maps
// in `maps_in_use` whatever the outcome.
[[nodiscard]] Result<RunRecord> record_finished_run(HistoryStore& store, FinishedRun run);

// The recording proper.
[[nodiscard]] Result<RunRecord> store_run(HistoryStore& store, FinishedRun run);

// Rewrites the trace into program and source lines and gives where the stop
// line lies; on failure the trace is left as it was.
[[nodiscard]] cnc::io::IoResult<std::optional<StoppedAt>> translate_trace(RunTrace& trace,
                                                                          std::optional<std::uint64_t> stop_line,
                                                                          ProvenanceSources& sources);

// The run's id: its start time, with "-<n>" when that is taken.
std::string new_run_id(std::int64_t started_at, const std::vector<RunRecord>& index);

}  // namespace tessaline::history
