/*
 * Reads and checks the payloads of job requests, writes the job's files and keeps the controller's
 * program in step with the loaded job. Handlers find the job first, then match its revision and
 * product, then ask the refusals, which read the state of the hub without changing it. Failures
 * travel as JobRequestError values until answer_job_request turns them into the reply. The loaded
 * job in the hub is the shared state: after a change to it, notify_job_changed saves and announces
 * it and sync_sender_program loads or unloads the matching program.
 */
#include "native/hub/jobs/job_requests.hpp"

#include "atomic_file.hpp"
#include "native/hub/hub_log.hpp"
#include "machine/native/classify_command.hpp"
#include <tessaline/job/refusals.hpp>
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_runner.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tessaline::hub {

namespace {

// The file holds "context" and "run" always, null when the job has none.
job::Job with_null_members(job::Job job) {
    // The job is taken by value, so the null is set on a copy and the loaded job keeps its "run"
    // absent.
    if (!job.run) job.run = json::Value();
    return job;
}

// Accepts exactly 64 digits of 0 to 9 and a to f. Capitals, dots and slashes are refused, so a
// name that passes stays a single file name when check_recipe joins it to a folder.
bool is_surface_map_name(std::string_view name) {
    if (name.size() != 64) return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

json::Value job_request_error_json(const JobRequestError& error) {
    json::Object object;
    // The details go in first, so that a detail named "code" or "message" is overwritten by the
    // real one.
    for (const auto& [name, value] : error.details) object.insert_or_assign(name, value);
    object.insert_or_assign("code", json::Value(error.code));
    object.insert_or_assign("message", json::Value(error.message));
    return json::Value(std::move(object));
}

void answer_job_request(native::Acknowledgement& ack, JobAnswer result) {
    if (!ack) return;
    // The exchange empties the caller's acknowledgement before the call, so a second answer to the
    // same request is dropped by the test above.
    auto answer = std::exchange(ack, {});
    if (result) {
        answer(json::Array{json::Value(), std::move(*result)});
    } else {
        answer(json::Array{job_request_error_json(result.error())});
    }
}

const json::Value* payload_member(const json::Value& payload, std::string_view name) {
    return payload.is_object() ? payload.find(name) : nullptr;
}

std::optional<std::uint64_t> payload_count(const json::Value& payload, std::string_view name) {
    const auto* member = payload_member(payload, name);
    return member == nullptr ? std::nullopt : json_count(*member);
}

std::optional<std::uint64_t> json_count(const json::Value& value) {
    const auto* member = &value;
    if (!member->is_number()) return std::nullopt;
    // Whole numbers are taken directly, as a detour through double would round counts above 2^53.
    // The double path serves forms such as 3.0, which gives 3; 2.5 and -1 give none.
    if (auto whole = member->as_u64()) return whole;
    const auto number = member->as_double();
    // 1.0 is the integer 1; 2^64 and above are no unsigned 64-bit count.
    if (!number || !std::isfinite(*number) || *number < 0 || *number >= 18446744073709551616.0 ||
        std::trunc(*number) != *number) {
        return std::nullopt;
    }
    // The tests above must stay ahead of this cast, since converting a double outside the range of
    // the target type is undefined.
    return static_cast<std::uint64_t>(*number);
}

// Callers cannot tell a missing member from an empty one; where that matters, they use
// payload_member.
std::string payload_text(const json::Value& payload, std::string_view name) {
    const auto* member = payload_member(payload, name);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The pointer leads into hub.loaded_job and holds until that job is replaced or unloaded. No
// loaded job, a missing "id" and another job's id all get the same answer.
std::expected<LoadedJob*, JobRequestError> find_loaded_job(Hub& hub, const json::Value& payload) {
    const auto* id = payload_member(payload, "id");
    if (!hub.loaded_job || id == nullptr || !id->is_string() || id->as_string() != hub.loaded_job->job.id) {
        return std::unexpected(JobRequestError{"notFound", "This job is no longer on the server."});
    }
    return &*hub.loaded_job;
}

std::optional<JobRequestError> refuse_while_job_runs(const Hub& hub, std::string_view event) {
    const auto snapshot = read_controller_snapshot(hub);
    // The event name takes part in the decision, together with the workflow and whether the sent
    // lines are acknowledged, so a new job event has to be known to classify_command to be refused
    // here.
    if (!machine::classify_command(snapshot.all_acknowledged, snapshot.workflow, event)) return std::nullopt;
    return JobRequestError{"jobInProgress", "The job is running: stop it before changing it."};
}

JobRequestError stale_revision_error(const job::Job& job) {
    job::JobErrorDetails details;
    // The current revision and the last editor go along, so the client can tell how far behind it
    // is: a request naming 3 for a job at 4 gets "revision" 4. "updatedBy" is null when no editor
    // is recorded.
    details.insert_or_assign("revision", json::Value(job.revision));
    details.insert_or_assign("updatedBy",
                             job.updated_by ? json::Value(job.updated_by->device_name) : json::Value());
    auto message = job.updated_by
                       ? fmt::format("{} just changed this job. Here is its version.", job.updated_by->device_name)
                       : std::string("This job changed since. Here is its version.");
    return JobRequestError{"staleRevision", std::move(message), std::move(details)};
}

std::expected<std::string, JobRequestError> check_named_revision(const job::Job& job, const json::Value& payload) {
    // The revision is compared first: a client that is behind would also fail on the checksum, and
    // staleRevision tells it the actual reason.
    if (payload_count(payload, "revision") != job.revision) return std::unexpected(stale_revision_error(job));
    if (!job.product || job.product->state != job::ProductState::Ready || !job.product->checksum) {
        return std::unexpected(JobRequestError{"notReady", "This job is not ready yet."});
    }
    const auto* checksum = payload_member(payload, "checksum");
    if (checksum == nullptr || !checksum->is_string() || checksum->as_string() != *job.product->checksum) {
        return std::unexpected(JobRequestError{"checksumMismatch", "This is not the program of this revision."});
    }
    return *job.product->checksum;
}

std::optional<JobRequestError> require_open_port(const Hub& hub, std::string_view port) {
    // Without an open port the answer is the same as when another port is open.
    if (hub.open_port && hub.open_port->port == port) return std::nullopt;
    return JobRequestError{"notConnected", fmt::format("Serial port \"{}\" not accessible", port)};
}

std::optional<JobRequestError> refuse_in_alarm(const Hub& hub) {
    if (read_controller_snapshot(hub).status.state != "Alarm") return std::nullopt;
    return JobRequestError{"machineAlarm", "The machine is in alarm. Unlock it or home it, then start the job."};
}

std::optional<JobRequestError> refuse_while_machine_holds_run(const Hub& hub) {
    if (!read_controller_snapshot(hub).holds_stopped_run) return std::nullopt;
    return JobRequestError{"machineBusy",
                           "The machine still holds lines of the last run. Wait until it has run them, or stop it "
                           "with force, then start the job."};
}

// ---------------------------------------------------------------------------
// The job's files

std::string job_file_bytes(const job::Job& job) { return job::write_job_json(with_null_members(job)); }

json::Value job_document_json(const job::Job& job) { return job::job_value(with_null_members(job)); }

json::Value job_document_json(const LoadedJob& job) { return job_document_json(job.job); }

Result<> save_loaded_job(const job::JobStore& store, const job::Job& job) {
    // The id becomes part of a path, so it is tested before the path is built; keep_job_revision
    // does the same.
    if (!job::is_job_id(job.id)) return fail(fmt::format("{} is not a job id", job.id));
    return write_file_atomically(store.jobs_folder / (job.id + ".json"), job_file_bytes(job));
}

Result<> keep_job_revision(const job::JobStore& store, const job::Job& job) {
    if (!job::is_job_id(job.id)) return fail(fmt::format("{} is not a job id", job.id));
    return write_file_atomically(store.jobs_folder / job.id / fmt::format("{}.json", job.revision),
                                 job_file_bytes(job));
}

void notify_job_changed(Hub& hub) {
    if (!hub.loaded_job) return;
    const auto& job = hub.loaded_job->job;
    // A failed save is logged, and the change is still counted and announced: the clients follow
    // the job in memory, not the file.
    if (auto saved = save_loaded_job(hub.job_store, job); !saved) {
        hub_jobs_log()->warn("cannot keep the job {}: {}", job.id, saved.error().chain());
    }
    ++hub.job_changes;
    if (hub.open_port && hub.open_port->port == job.port) {
        json::Object changed;
        changed.insert_or_assign("job", job_document_json(job));
        changed.insert_or_assign("version", json::Value(1));
        queue_emit_to_port(hub, "job:changed", json::Array{json::Value(std::move(changed))});
    }
}

void reset_job_run_state(Hub& hub) {
    reset_piece_tracker(hub);
    // A reason or a resume plan left from the previous job would otherwise be applied to the next
    // one.
    hub.pending_end_reason.reset();
    hub.resume_plans.clear();
}

// ---------------------------------------------------------------------------
// Recipes and the controller's program

std::optional<JobRequestError> check_recipe(const job::JobStore& store, const job::Recipe& recipe,
                                            const LoadedJob& job) {
    // The operations are checked against the analysis of the source program, not of a product,
    // because the recipe applies to the source.
    auto operations = job::checked_operations(recipe, job.job.source.analysis);
    if (!operations) return JobRequestError(operations.error());
    for (const auto& operation : *operations) {
        const auto* correction = std::get_if<job::SurfaceMapParams>(&operation.params);
        if (correction == nullptr) continue;
        std::error_code error;
        // The name is tested before it is joined to the folder. With the error code given, a file
        // system failure does not throw but counts as a missing map.
        if (!is_surface_map_name(correction->map) ||
            !std::filesystem::is_regular_file(store.surface_maps_folder / (correction->map + ".json"), error)) {
            job::JobErrorDetails details;
            details.insert_or_assign("map", json::Value(correction->map));
            return JobRequestError{"surfaceMapMissing", "This surface map is no longer on the server. Probe again.",
                                   std::move(details)};
        }
    }
    return std::nullopt;
}

std::uint32_t job_piece_count(const job::Job& job) {
    if (!job.description) return 1;
    const auto count = job.description->pieces.size();
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    // Saturating keeps a count of 4294967296 at 4294967295, where a bare cast would give 0. A
    // description with an empty list does give 0; only a missing one gives 1.
    return count > most ? most : static_cast<std::uint32_t>(count);
}

std::optional<job::ProgramHandle> current_job_program(const LoadedJob& job) {
    const auto* run = job.job.run ? job.job.run->if_object() : nullptr;
    if (run != nullptr && job.product_program) {
        // A product counts only for the revision its run names: with a run of revision 4 and the
        // job at 5, the product is passed over, and the result is the source for an empty recipe
        // or none otherwise.
        const auto found = run->find("revision");
        if (found != run->end() && found->second.as_u64() == job.job.revision) return job.product_program;
    }
    if (job.job.recipe.operations.empty()) return job.source_program;
    return std::nullopt;
}

void sync_sender_program(Hub& hub) {
    if (!hub.loaded_job || !hub.open_port || hub.open_port->port != hub.loaded_job->job.port) return;
    const auto& job = *hub.loaded_job;
    const auto program = current_job_program(job);
    if (!program) {
        // There is no program to run yet, so one still in the controller belongs to an earlier
        // state and is unloaded, unless nothing is loaded.
        if (hub.loaded_program) {
            std::vector<cc::ControllerCommand> commands;
            commands.emplace_back(cc::command::UnloadProgram{});
            send_over_link(hub, HubRequest{std::move(commands), CommandOrigin{}, std::nullopt});
        }
        return;
    }
    // Programs are compared by content, so repeated calls, or an edit that leads to the same
    // program, do not load it again.
    if (hub.loaded_program && hub.loaded_program->program.sha256() == program->sha256()) return;
    LoadOptions options;
    options.name = job.job.name;
    load_program(hub, CommandOrigin{"job:load", {}, std::nullopt}, *program, job.job.context, std::move(options));
}

}  // namespace tessaline::hub
