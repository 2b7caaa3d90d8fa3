#pragma once
// What the job runner hands to the history when a run ends; the recording
// task owns it until the run is recorded.

#include <optional>

#include "history/history_record.hpp"
#include "history/ran_job.hpp"
#include "history/run_trace.hpp"
#include "job/program_store.hpp"

namespace tessaline::history {

// The job that ran, with a handle on its source program.
struct FinishedJob {
    RanJob job;
    job::ProgramHandle source;
};

struct FinishedRun {
    // As the job runner fills it; recording sets "id", "programHash",
    // "programKept", "source" and "maps".
    RunRecord record;
    std::optional<FinishedJob> job;
    RunTrace trace;
    // The program that ran; it stays until recording has marked what the
    // history keeps.
    job::ProgramHandle program;
};

}  // namespace tessaline::history
