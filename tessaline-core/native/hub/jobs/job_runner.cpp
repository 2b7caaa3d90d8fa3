// The loaded job's life: made from a loaded program, its product validated,
// its copy for the routes. A run of it is jobs/job_run.cpp's.

#include "native/hub/jobs/job_runner.hpp"

#include "native/hub/hub_log.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_check.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "native/hub/surface_map_file.hpp"
#include "history/run_progress.hpp"
#include "uuid.hpp"

#include <tessaline/job/records.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tessaline::hub {

namespace {

// Above this a product is refused: 1024 MiB.
constexpr std::uint64_t kMaxProductBytes = 1073741824;

// The answer of a creation refused at its completion: the upload route takes
// a text, an app the error object.
void refuse_creation(Hub& hub, JobRequester& requester, const JobRequestError& error) {
    // The refusal is recorded even when nobody waits for an answer.
    record_intent(hub, requester.socket, requester.event, error.message);
    if (!requester.ack) return;
    // Taking the callback out of the requester leaves it empty, so the request cannot be answered
    // twice.
    auto ack = std::exchange(requester.ack, {});
    if (requester.socket) {
        ack(json::Array{job_request_error_json(error)});
    } else {
        ack(json::Array{json::Value(error.message)});
    }
}

}  // namespace

// Makes the job of a program that has been loaded, at revision 1, and puts it in place of the
// previous one. Its product record starts empty and is filled by hub_on_product_built once the
// validation queued here comes back.
std::optional<json::Value> create_loaded_job(Hub& hub, std::string_view program_name, const ProgramLoad& load) {
    // Limited to zero before the cast, as a negative clock would wrap to a huge unsigned time.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(hub.clock(), 0));
    job::Job job;
    job.id = new_uuid_v4();
    job.revision = 1;
    job.port = hub.open_port ? hub.open_port->port : std::string();
    job.name = std::string(program_name);
    job.context = load.context;
    job.created_at = now;
    job.updated_at = now;
    job.source.kind = "file";
    job.source.sha256 = load.program.sha256();
    job.source.size = load.program.size();
    job.source.lines = load.program.lines();
    if (load.options.analysis) job.source.analysis = load.options.analysis->analysis;
    job.recipe = load.options.recipe;
    job.product = job::Product{};

    // The product is the source itself only while the recipe has no operations.
    auto product_analysis = job.recipe.operations.empty() ? load.options.analysis : nullptr;
    // No product program is set yet: a start, or a run of the unchanged source, fills it in.
    LoadedJob loaded{std::move(job), load.options.analysis, std::move(product_analysis), load.program, std::nullopt};
    // The old files go while the hub still holds the old job, whose id is needed to find them. A
    // failed removal does not stop the creation.
    if (hub.loaded_job && hub.loaded_job->job.id != loaded.job.id) {
        (void)job::remove_job_files(hub.job_store.jobs_folder, hub.loaded_job->job.id);
    }
    hub.loaded_job = std::move(loaded);
    // Read through the hub from here on, since the local job has been moved from.
    const auto& made = hub.loaded_job->job;
    hub_jobs_log()->info("job {} created for {}", made.id, logged_name(made.name));
    reset_job_run_state(hub);
    notify_job_changed(hub);
    // Validation and pruning take only the hub, so both must follow the assignment that makes the
    // new job the loaded one.
    queue_product_validation(hub);
    prune_stray_surface_maps(hub);
    return job_reply(made.id, made.revision);
}

namespace {

// {"checksum", "id", "revision"}; the program becomes the job's product.
json::Value start_answer(Hub& hub, const job::ProgramHandle& program, std::uint64_t revision) {
    if (!hub.loaded_job) return json::Value();
    // Must happen before the run begins: start_job_run_job_step compares the started program with
    // this handle, and a product made by operations would otherwise not be recognised as the
    // job's.
    hub.loaded_job->product_program = program;
    return json::Value(json::Object{{"checksum", json::Value(program.sha256())},
                                    {"id", json::Value(hub.loaded_job->job.id)},
                                    {"revision", json::Value(revision)}});
}

}  // namespace

// Answers a start whose program had to be loaded first. The revision was put there by
// hub_on_program_prepared; a value that is not an unsigned number is answered as 0.
std::optional<json::Value> job_start_answer(Hub& hub, const ProgramLoad& load) {
    // The start's revision travels with the load as its answer value.
    return start_answer(hub, load.program, load.options.answer.as_u64().value_or(0));
}

// Finds the analysis by checksum, the product's first. When the product has none yet, a program
// that is also the source still gets the source's analysis; a program that is neither gets null.
std::shared_ptr<const job::ProgramScan> job_program_analysis(const Hub& hub, const job::ProgramHandle& program) {
    if (!hub.loaded_job) return nullptr;
    const auto& loaded = *hub.loaded_job;
    if (loaded.product_program && loaded.product_program->sha256() == program.sha256() && loaded.product_analysis) {
        return loaded.product_analysis;
    }
    return loaded.source_program.sha256() == program.sha256() ? loaded.source_analysis : nullptr;
}

std::shared_ptr<const job::Estimate> job_ready_estimate(const Hub& hub, const job::ProgramHandle& program) {
    if (!hub.loaded_job) return nullptr;
    const auto& loaded = *hub.loaded_job;
    std::shared_ptr<const job::ProgramScan> analysis;
    // Unlike job_program_analysis there is no falling back here: once the program is the job's
    // product, it has no estimate until the product has its analysis.
    if (loaded.product_program && loaded.product_program->sha256() == program.sha256()) {
        analysis = loaded.product_analysis;
    } else if (loaded.source_program.sha256() == program.sha256() &&
               (!loaded.product_analysis || loaded.product_analysis == loaded.source_analysis)) {
        // Without operations the product is the source, and so is its analysis.
        analysis = loaded.source_analysis;
    }
    // The estimate lives as long as the analysis that holds it.
    return analysis ? std::shared_ptr<const job::Estimate>(analysis, &analysis->estimate) : nullptr;
}

void load_job_program_on_open(Hub& hub, std::string_view port) {
    // A job restored at start, or one whose port was lost, has its program
    // in the new controller again, so that a start from a line finds the
    // program its plan was made for.
    if (!hub.loaded_job || hub.loaded_job->job.port != port) return;
    // Reached only when the job was made for the port that opened; a job of another port is not
    // put into this controller.
    sync_sender_program(hub);
}

// Completes a creation after its program was read. The state of the hub may have changed
// meanwhile, so port, recipe and running job are checked now; then the program is loaded with the
// options from which create_loaded_job takes the analysis and recipe.
void hub_on_program_analysed(Hub& hub, ProgramAnalysisResult result) {
    auto& request = result.request;
    auto& requester = request.requester;
    if (!result.outcome) {
        return refuse_creation(hub, requester, JobRequestError{"unreadable", std::move(result.outcome.error())});
    }
    // With no port open the answer is a plain text for an app too, where refuse_creation would
    // send it the error object.
    if (!hub.open_port) {
        record_intent(hub, requester.socket, requester.event, kMachineDisconnected);
        if (requester.ack) std::exchange(requester.ack, {})(json::Array{json::Value(std::string(kMachineDisconnected))});
        return;
    }
    // The port may have closed and another opened while the program was read.
    if (auto refused = require_open_port(hub, request.port)) return refuse_creation(hub, requester, *refused);
    // Shared and constant from here: the check below and the load options point to the same scan
    // without copying it.
    auto analysis = std::make_shared<const job::ProgramScan>(std::move(*result.outcome));
    {
        // A past run's recipe may name a surface map pruned since.
        LoadedJob candidate{job::Job{}, analysis, nullptr, *request.program, std::nullopt};
        // The recipe is checked against a temporary job holding just this program and its
        // analysis, because the job it is meant for does not exist yet. The program is copied into
        // it and stays in the request for the load below.
        candidate.job.source.analysis = analysis->analysis;
        if (auto refused = check_recipe(hub.job_store, request.recipe, candidate)) {
            return refuse_creation(hub, requester, *refused);
        }
    }
    // Asked at completion, as a run may have started while the program was being read, and the
    // load would replace its program.
    if (auto refused = refuse_while_job_runs(hub, "job:create")) return refuse_creation(hub, requester, *refused);

    record_intent(hub, requester.socket, requester.event, std::nullopt);
    LoadOptions options;
    options.then = LoadOptions::Then::MakeJob;
    options.name = request.job_name;
    // From here the load owns the answer, so nothing after this line may use the requester's
    // callback.
    options.ack = std::move(requester.ack);
    options.analysis = std::move(analysis);
    options.device = std::move(request.device);
    options.recipe = std::move(request.recipe);
    std::optional<std::string> socket_id;
    if (requester.socket) socket_id = requester.socket->socket_id;
    load_program(hub, CommandOrigin{"job:create", {}, std::move(socket_id)}, std::move(*request.program),
                 std::move(request.context), std::move(options));
}

// Writes the outcome of a validation into the job: either a ready product with its description and
// analysis, or a failed one with the error. The product program is not set here but at the start
// of a run.
void hub_on_product_built(Hub& hub, ProductBuildResult result) {
    const auto& request = result.request;
    // Both must match: the same job at a newer revision has another recipe or source state, and
    // this result would describe the older one.
    if (!hub.loaded_job || hub.loaded_job->job.id != request.job_id ||
        hub.loaded_job->job.revision != request.revision) {
        hub_jobs_log()->debug("dropping the validation of {} revision {}: replaced since", request.job_id,
                          request.revision);
        return;
    }
    auto& loaded = *hub.loaded_job;
    auto outcome = std::move(result.outcome);
    // The limit itself still passes: 1073741824 bytes is accepted and one byte more is refused.
    // Turning the outcome into an error sends it down the same path as a product that could not be
    // made, and the message says 1024 MB.
    if (outcome && outcome->size > kMaxProductBytes) {
        job::JobErrorDetails details;
        details.insert_or_assign("size", json::Value(outcome->size));
        outcome = std::unexpected(JobRequestError{
            "tooLarge",
            fmt::format("This job's program would be larger than {} MB: repeat it fewer times, or correct it with a "
                        "looser arc tolerance.",
                        kMaxProductBytes / (1024 * 1024)),
            std::move(details)});
    }
    // Built from an empty record, so that checksum, size or bounds of an earlier product cannot
    // remain beside a new state.
    job::Product product;
    if (!outcome) {
        const auto& error = outcome.error();
        hub_jobs_log()->warn("the job {} revision {} cannot be made: {}", request.job_id, request.revision, error.message);
        product.state = job::ProductState::Failed;
        // The job keeps code and message; the details, such as the size of a product that is too
        // large, are not stored with it.
        product.error = json::Value(
            json::Object{{"code", json::Value(error.code)}, {"message", json::Value(error.message)}});
        // Description and analysis belong to the product that failed to be made, so they go with
        // it; grid_link_z then finds no pieces and gives no link height.
        loaded.job.description.reset();
        loaded.product_analysis.reset();
    } else {
        auto& summary = *outcome;
        product.state = job::ProductState::Ready;
        product.checksum = summary.checksum;
        product.size = summary.size;
        product.lines = summary.lines;
        // Bounds that cannot be read are left out and the product is still ready.
        if (auto bounds = json::from_value<job::Bounds>(summary.bounds)) product.bounds = *bounds;
        product.estimate = json::Value(json::Object{{"seconds", json::Value(summary.estimate.total_seconds())},
                                                    {"version", json::Value(1)}});
        if (auto description = job::read_description(summary.description)) {
            loaded.job.description = std::move(*description);
        } else {
            // An unreadable description does not fail the product either. ran_job_facts then
            // records the job as one piece over the whole program.
            loaded.job.description.reset();
        }
        loaded.product_analysis = summary.analysis;
    }
    loaded.job.product = std::move(product);
    notify_job_changed(hub);
}
// Completes a start after the product was prepared. If the controller already holds that program
// it is started directly; otherwise it is loaded first and the start follows from the load.
void hub_on_program_prepared(Hub& hub, ProgramPreparationResult result) {
    auto& request = result.request;
    auto& requester = request.requester;
    // The first reason found is the one answered. The job's presence comes first because the later
    // checks read it, and the request's own failures come before the state of the machine.
    const auto refusal = [&]() -> std::optional<JobRequestError> {
        if (!hub.loaded_job || hub.loaded_job->job.id != request.job_id) {
            return JobRequestError{"notFound", "This job is no longer on the server."};
        }
        if (hub.loaded_job->job.revision != request.revision) return stale_revision_error(hub.loaded_job->job);
        if (!result.outcome) return result.outcome.error();
        if (auto refused = refuse_while_job_runs(hub, "job:start")) return refused;
        // The job's port may have closed and another opened meanwhile.
        if (auto refused = require_open_port(hub, hub.loaded_job->job.port)) return refused;
        if (auto refused = refuse_in_alarm(hub)) return refused;
        return refuse_while_machine_holds_run(hub);
    }();
    if (refusal) {
        hub_jobs_log()->warn("the job {} revision {} is not started: {}", request.job_id, request.revision,
                             refusal->message);
        answer_job_request(requester.ack, std::unexpected(*refusal));
        return;
    }
    std::optional<std::string> socket_id;
    if (requester.socket) socket_id = requester.socket->socket_id;
    CommandOrigin origin{"job:start", {}, std::move(socket_id)};
    // Taken only after the refusal is ruled out, since the checks above still read the outcome.
    auto program = std::move(*result.outcome);
    if (hub.loaded_program && hub.loaded_program->program.sha256() == program.sha256()) {
        // The answer is made before the command is sent because making it also sets the job's
        // product program, which the start of the run looks for.
        auto answer = start_answer(hub, program, request.revision);
        std::vector<cc::ControllerCommand> commands;
        commands.emplace_back(cc::command::StartProgram{});
        send_controller_commands(hub, origin, std::move(commands));
        answer_job_request(requester.ack, std::move(answer));
        return;
    }
    const auto& job = hub.loaded_job->job;
    LoadOptions options;
    // The answer waits for the load: the callback and the revision travel in the options, and
    // job_start_answer builds the reply from them.
    options.then = LoadOptions::Then::StartRun;
    options.name = job.name;
    options.ack = std::move(requester.ack);
    options.answer = json::Value(request.revision);
    load_program(hub, std::move(origin), std::move(program), job.context, std::move(options));
}

namespace {

// An interrupted run whose stop position the server went before knowing
// (killed, or stopped before the lookup came back) takes the one the
// history recorded for it: where a resume starts.
bool run_stop_from_history(Hub& hub, json::Object& run) {
    // A position the run already has is never overwritten. The result tells restore_hub_jobs
    // whether the run changed and the job must be saved.
    if (!hub.history || run.find("stoppedAt") != run.end()) return false;
    const auto state = run.find("state");
    if (state == run.end() || !state->second.is_string() || state->second.as_string() != "interrupted") return false;
    const auto started = run.find("startedAt");
    const auto product = run.find("product");
    if (started == run.end() || product == run.end() || !product->second.is_string()) return false;
    const auto started_at = started->second.as_u64();
    // The history is searched by a signed time; a larger value would turn negative in the cast
    // below.
    if (!started_at || *started_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    // Start time and product checksum together pick out the run, both as start_job_run_job_step
    // wrote them.
    const auto stop =
        history::recorded_stop(*hub.history, static_cast<std::int64_t>(*started_at), product->second.as_string());
    // Product lines count from 1, so 0 means that no stop is known.
    if (!stop || stop->product_line == 0) return false;
    // The history has no separate asked line, so the product line fills both places;
    // stopped_at_json does not write the asked one.
    run.insert_or_assign("stoppedAt",
                         stopped_at_json(PiecePosition{stop->product_line, stop->product_line, stop->source_line, stop->piece}));
    return true;
}

}  // namespace

void restore_hub_jobs(Hub& hub, std::optional<job::KeptJob> kept) {
    // The machine's current map is kept as a file, so that jobs and checks
    // can name it; the configuration holds only its probe data.
    const auto& probes = hub.autolevel.state;
    // Only a finished probing is kept: of 9 planned points 9 probed will do and 8 will not. Two
    // positions or fewer are left out even when no more were planned.
    if (probes.probed_positions.size() > 2 && probes.probed_positions.size() >= probes.probe_points.size()) {
        const auto document = probe_frame_record(probes.probed_positions, probes.probed_at.value_or(0), probes.probed_with);
        if (auto kept_map = keep_surface_map(hub.job_store.surface_maps_folder, document); !kept_map) {
            hub_jobs_log()->warn("cannot keep the surface map: {}", kept_map.error().chain());
        }
    }
    if (kept) {
        // The kept job brings its programs but no analyses, so both start as null.
        LoadedJob loaded{std::move(kept->job), nullptr, nullptr, std::move(kept->source), std::move(kept->product)};
        auto& job = loaded.job;
        // A settled product, failed ones included, is taken over as it is. A pending one lost its
        // validation with the old process, and one of another engine has to be made again, so both
        // start from an empty record.
        const bool trusted =
            job.product && job.product->state != job::ProductState::Pending && job.product->engine == 1;
        if (!trusted) job.product = job::Product{};
        // A run stored as running ended with the server: after a crash or a
        // shutdown mid-run the port's end was never seen, and the machine's
        // position cannot be trusted.
        bool rewrite = false;
        if (auto* run = job.run ? job.run->if_object() : nullptr) {
            const auto state = run->find("state");
            const bool running =
                state != run->end() && state->second.is_string() && state->second.as_string() == "running";
            if (running) {
                const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(hub.clock(), 0));
                run->insert_or_assign("state", json::Value("interrupted"));
                run->insert_or_assign("reason", json::Value("disconnected"));
                run->insert_or_assign("machineLost", json::Value(true));
                run->insert_or_assign("endedAt", json::Value(now));
                rewrite = true;
            }
            // Has to follow the marking above, as it accepts interrupted runs only. It also serves
            // runs that were already stored as interrupted but without a position.
            if (run_stop_from_history(hub, *run)) rewrite = true;
        }
        hub.loaded_job = std::move(loaded);
        if (rewrite) {
            // A failed save is only logged: the hub goes on with the corrected run in memory, and
            // the stored job stays as it was.
            if (auto saved = save_loaded_job(hub.job_store, hub.loaded_job->job); !saved) {
                hub_jobs_log()->warn("cannot keep the job {}: {}", hub.loaded_job->job.id, saved.error().chain());
            }
        }
        // Queued after the job is in the hub, which is the only thing the validation is given.
        if (!trusted) queue_product_validation(hub);
    }
    // Last, when the current map has its file and the restored job is in place.
    prune_stray_surface_maps(hub);
}

// A copy that later changes to the loaded job do not reach, so a reader can hold it while the hub
// goes on. It carries the source program and its analysis, but not those of the product.
std::shared_ptr<const JobRevision> clone_job_revision(const Hub& hub) {
    if (!hub.loaded_job) return nullptr;
    const auto& loaded = *hub.loaded_job;
    return std::make_shared<const JobRevision>(JobRevision{loaded.job, loaded.source_program, loaded.source_analysis});
}

}  // namespace tessaline::hub
