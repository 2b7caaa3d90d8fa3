// With no job support yet, the hub behaves as a hub that never has a job
// loaded: nothing is made or kept for a job, a job request is left
// unanswered, and blocking results are let go.

#include "native/hub/jobs/job_runner.hpp"

#include "logging/logging.hpp"
#include "native/hub/hub.hpp"

namespace tessaline::hub {

namespace {

const Logger& jobs_log() {
    static const auto log = log_target("tessaline_core::native::hub::jobs");
    return log;
}

}  // namespace

std::optional<json::Value> create_loaded_job(Hub&, std::string_view, const ProgramLoad&) { return std::nullopt; }

std::optional<json::Value> job_start_answer(Hub&, const ProgramLoad&) { return std::nullopt; }

std::shared_ptr<const job::Estimate> job_ready_estimate(const Hub&, const job::ProgramHandle&) { return nullptr; }

std::shared_ptr<const job::ProgramScan> job_program_analysis(const Hub&, const job::ProgramHandle&) {
    return nullptr;
}

void load_job_program_on_open(Hub&, std::string_view) {}

std::optional<history::FinishedJob> start_job_run_job_step(Hub&, const LoadedProgram&, std::int64_t) {
    return std::nullopt;
}

void advance_piece_tracker(Hub&, std::uint64_t) {}

void reset_piece_tracker(Hub& hub) {
    const auto generation = hub.piece_tracker ? hub.piece_tracker->generation : 0;
    hub.piece_tracker.reset();
    hub.piece_tracker.emplace();
    hub.piece_tracker->generation = generation + 1;
}

std::optional<json::Value> piece_progress_json(const Hub&) { return std::nullopt; }

void hub_end_job(Hub& hub, JobEnd) { hub.pending_end_reason.reset(); }

void keep_history_surface_maps(history::HistoryStore&, const history::FinishedRun&) {}

void prune_stray_surface_maps(Hub&) {}

json::Value job_document_json(const LoadedJob&) { return json::Value(json::Object{}); }

void hub_job_request(Hub&, machine::message::JobRequest request) {
    jobs_log()->debug("{} is not served yet", request.event);
}

void hub_on_program_analysed(Hub&, machine::Boxed<ProgramAnalysisResult>) {}
void hub_on_product_built(Hub&, machine::Boxed<ProductBuildResult>) {}
void hub_on_program_prepared(Hub&, machine::Boxed<ProgramPreparationResult>) {}
void hub_on_resume_planned(Hub&, machine::Boxed<ResumePlanResult>) {}
void hub_on_run_provenance(Hub&, machine::Boxed<RunProvenanceResult>) {}

void restore_hub_jobs(Hub&, std::optional<job::KeptJob>) {}

std::shared_ptr<const JobRevision> clone_job_revision(const Hub&) { return nullptr; }

}  // namespace tessaline::hub
