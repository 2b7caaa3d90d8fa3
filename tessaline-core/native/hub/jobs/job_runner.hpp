#pragma once
// The job runner's side of the hub: what the port, the controller events and
// the run bookkeeping ask of the loaded job, and the service's entry points
// for job requests and their blocking work. Every operation is safe with no
// job loaded.

#include "history/finished_run.hpp"
#include "history/history_store.hpp"
#include "job/job_store.hpp"
#include "native/service/service_message.hpp"
#include "native/hub/hub_records.hpp"
#include "native/hub/jobs/loaded_job.hpp"
#include "native/hub/work_lists.hpp"

#include <tessaline/job/planner.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::hub {

struct Hub;

// How a program run ended, for the loaded job's "run" member.
struct JobEnd {
    enum class Outcome : std::uint8_t { Completed, Stopped, StoppedAbnormally };
    Outcome outcome = Outcome::Completed;
    std::string reason;         // "stopped", "alarm", "disconnected"; empty when completed
    bool machine_lost = false;  // the machine's position cannot be trusted
};

// The controller loaded a program that a "job:create" asked for: it becomes
// the loaded job. The answer value of the acknowledgement ({"id",
// "revision"}), or none when no job was made.
std::optional<json::Value> create_loaded_job(Hub& hub, std::string_view program_name, const ProgramLoad& load);
// The controller loaded the program of a start: the start's answer value, or
// none when nothing is to be answered.
std::optional<json::Value> job_start_answer(Hub& hub, const ProgramLoad& load);
// The estimate kept with the loaded job's analysis when `program` is the
// job's product program, or its source while the job keeps no separate
// product analysis.
std::shared_ptr<const job::Estimate> job_ready_estimate(const Hub& hub, const job::ProgramHandle& program);
// The analysis of a loaded program when it is the loaded job's.
std::shared_ptr<const job::ProgramScan> job_program_analysis(const Hub& hub, const job::ProgramHandle& program);

// A port opened: when the loaded job belongs to it, its program is loaded
// into the new controller.
void load_job_program_on_open(Hub& hub, std::string_view port);

// The job step of a run start: when the running program is the loaded job's,
// the job is marked running, the piece tracker armed, and the job facts of
// the history entry returned. The caller announces and keeps the changed job
// (notify_job_changed) once the run's progress is on disk.
std::optional<history::FinishedJob> start_job_run_job_step(Hub& hub, const LoadedProgram& program, std::int64_t now);
void advance_piece_tracker(Hub& hub, std::uint64_t product_line);
void reset_piece_tracker(Hub& hub);
// {"piece", "pieceCount", "sourceLine", "sourceLines"} of the running job, or
// none when it has no piece progress.
std::optional<json::Value> piece_progress_json(const Hub& hub);
// {"piece", "productLine", "sourceLine"}: where an interrupted run stopped.
json::Value stopped_at_json(const PiecePosition& position);
// The run has run to its end: every piece not yet announced is done.
void announce_all_pieces_done(Hub& hub);
// Once per ended program run, after finish_run.
void hub_end_job(Hub& hub, JobEnd end);
// The surface maps a finished run used stay while the history keeps the run.
void keep_history_surface_maps(history::HistoryStore& history, const history::FinishedRun& run);
// Removes the surface maps that neither the loaded job, the history nor the
// machine's own probing uses.
void prune_stray_surface_maps(Hub& hub);
// The name of the machine's current surface map: none until at least three
// points and every planned point are probed.
std::optional<std::string> machine_surface_map_name(const Hub& hub);
// The maps the recipes of the job's kept revisions name; unreadable files and
// a missing folder name none.
std::vector<std::string> job_revision_surface_maps(const std::filesystem::path& jobs_folder, std::string_view job_id);
// The loaded job's document as the job file and "job:changed" carry it.
json::Value job_document_json(const LoadedJob& job);

// The service's entry points.
void hub_job_request(Hub& hub, native::message::JobRequest request);
void hub_on_program_analysed(Hub& hub, ProgramAnalysisResult result);
void hub_on_product_built(Hub& hub, ProductBuildResult result);
void hub_on_program_prepared(Hub& hub, ProgramPreparationResult result);
void hub_on_resume_planned(Hub& hub, ResumePlanResult result);
void hub_on_run_provenance(Hub& hub, RunProvenanceResult result);
// At start: the job the job store kept comes back as the loaded job.
void restore_hub_jobs(Hub& hub, std::optional<job::KeptJob> kept);
// A copy of the loaded job's current revision, or none.
std::shared_ptr<const JobRevision> clone_job_revision(const Hub& hub);

}  // namespace tessaline::hub
