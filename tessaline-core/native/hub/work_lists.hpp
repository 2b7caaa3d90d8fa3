#pragma once
// The heavy work the hub queues for the blocking pool. Each entry carries
// everything its job needs, the hub's own context of the request included;
// the job returns the entry together with its outcome as the matching result
// record, which the service posts back (ProgramAnalysed, ProductBuilt,
// ProgramPrepared, ResumePlanned, RunProvenance, EstimateReady). The service
// takes every list whole after each message and starts one job per entry, in
// the order of the lists below and of the entries in each; the hub looks
// inside the results only when they come back.

#include "history/finished_run.hpp"
#include "job/job_product.hpp"
#include "job/job_store.hpp"
#include "job/program_store.hpp"
#include "native/service/message_parts.hpp"
#include "machine/resume/resume_planning.hpp"
#include "native/hub/hub_records.hpp"
#include "native/hub/jobs/loaded_job.hpp"

#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/job.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/job/job_error.hpp>
#include <tessaline/job/program_scan.hpp>
#include <tessaline/job/provenance.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::hub {

// Where the answer of a job request goes: the sender and its acknowledgement.
struct JobRequester {
    std::optional<AppSocket> socket;
    std::string event;  // "job:create", "job:start", ...
    Acknowledgement ack;
};

// 2. Locating the start of a "job:resumePlan" or "job:startFrom" in the
// product's provenance.
struct ResumePlanRequest {
    machine::ResumeQuery query;
    job::ProgramHandle program;  // holds the product program while the plan is made
    std::uint64_t program_generation = 0;
    json::Value payload;  // the request's argument
    JobRequester requester;
};
struct ResumePlanResult {
    ResumePlanRequest request;
    machine::ResumeOutcome outcome;
};

// 3. One lookup of the piece tracker: the product line's piece and source line.
struct ProvenanceLookup {
    std::unique_ptr<job::ProvenanceReader> reader;  // comes back with the answer
    std::uint64_t generation = 0;
    std::uint64_t product_line = 0;
};
struct RunProvenanceResult {
    ProvenanceLookup lookup;
    std::expected<std::optional<job::TracedLine>, std::string> outcome;  // the error's text
};

// 4. The analysis of a "job:create" source program.
struct ProgramAnalysisRequest {
    std::optional<job::ProgramHandle> program;  // none while a watched file is still to be copied
    std::unique_ptr<cnc::io::ByteReader> watched_file{};  // copied into the store first
    std::string job_name;
    std::optional<native::RequestingDevice> device;
    json::Value context;  // a JSON object
    job::Recipe recipe{};  // the new job's: empty, or a past run's narrowed to its chosen pieces
    PlannerSettings settings;
    JobRequester requester;  // the HTTP route's answer travels as its acknowledgement
    std::string port;        // the port the job is asked for
};
struct ProgramAnalysisResult {
    ProgramAnalysisRequest request;
    std::expected<job::ProgramScan, std::string> outcome;  // "Cannot read the program: {}"
};

// What a product is built from, and what its validation finds out (job/job_product.hpp).
using job::ProductBuildInput;
using job::ProductSummary;

// 5. Validation of a job revision's product.
struct ProductBuildRequest {
    std::string job_id;
    std::uint64_t revision = 0;
    ProductBuildInput input;
    PlannerSettings settings;
    JobRequester requester;  // empty when nobody waits for the answer
};
struct ProductBuildResult {
    ProductBuildRequest request;
    std::expected<ProductSummary, JobRequestError> outcome;
};

// 6. The product program of a start, made and kept in the program store.
struct ProgramPreparationRequest {
    std::string job_id;
    std::uint64_t revision = 0;
    ProductBuildInput input;
    std::string checksum;  // the product checksum the app saw
    json::Value payload;   // the start request's argument
    JobRequester requester;
};
struct ProgramPreparationResult {
    ProgramPreparationRequest request;
    std::expected<job::ProgramHandle, JobRequestError> outcome;
};

// 0. The running run's progress as it stands, saved under its ticket; the
// latest replaces any not yet taken.
struct RunProgressSave {
    std::uint64_t ticket = 0;
    history::FinishedRun run;
};

// The seven lists, emptied by the service after each message. The seventh,
// the pending estimate request, is the one slot of the run-time estimate
// (`RunEstimate::pending`).
struct WorkLists {
    std::vector<history::FinishedRun> finished_runs;             // 1. history writes
    std::vector<ResumePlanRequest> resume_plans;                 // 2.
    std::vector<ProvenanceLookup> provenance_lookups;            // 3.
    std::vector<ProgramAnalysisRequest> program_analyses;        // 4.
    std::vector<ProductBuildRequest> product_builds;             // 5.
    std::vector<ProgramPreparationRequest> program_preparations; // 6.
    std::optional<RunProgressSave> run_progress;                 // 0., started before the history writes

    bool empty() const {
        return !run_progress && finished_runs.empty() && resume_plans.empty() && provenance_lookups.empty() &&
               program_analyses.empty() && product_builds.empty() && program_preparations.empty();
    }
};

}  // namespace tessaline::hub
