// Resume plans and starts from a line. A plan is worked out on the blocking
// pool from the product's provenance and kept, with its fingerprint, for as
// long as the controller holds the program it was made for; a start from a
// line names the plan by that fingerprint, so that what runs is exactly the
// preamble the user saw.

#include "native/hub/jobs/job_resume.hpp"

#include "machine/resume/resume_plan.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/hub_log.hpp"

#include <tessaline/job/recipe.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tessaline::hub {

namespace {

using native::message::JobRequest;

constexpr std::string_view kPlanNotCurrent =
    "This start line was not planned for the loaded program: check its plan again.";

// The machine Z of the recipe's grid links, when the job has pieces.
std::optional<double> grid_link_z(const job::Job& job) {
    if (!job.description || job.description->pieces.empty()) return std::nullopt;
    auto operations = job::parse_operation_params(job.recipe);
    if (!operations) return std::nullopt;
    for (const auto& operation : *operations) {
        if (const auto* grid = std::get_if<job::GridParams>(&operation.params)) return grid->link.machine_z;
    }
    return std::nullopt;
}

// "spindleDwellSeconds": a number from 0 to 60, else 3.
double spindle_dwell(const json::Value& payload) {
    const auto* member = payload_member(payload, "spindleDwellSeconds");
    const auto seconds = member != nullptr && member->is_number() ? member->as_double() : std::nullopt;
    if (!seconds || !(*seconds >= 0 && *seconds <= 60)) return 3.0;
    return *seconds;
}

// The request's "line": none when it is absent or null, 0 when it is no line.
std::optional<std::uint64_t> asked_line(const json::Value& payload) {
    const auto* member = payload_member(payload, "line");
    if (member == nullptr || member->is_null()) return std::nullopt;
    return payload_count(payload, "line").value_or(0);
}

// The source line at which a run of `product` that ended before its end
// stopped in `piece`: where a plan asked without a line starts.
std::optional<std::uint64_t> run_stop_line(const job::Job& job, std::string_view product, std::uint64_t piece) {
    const auto* run = job.run ? job.run->if_object() : nullptr;
    if (run == nullptr) return std::nullopt;
    const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto found = run->find(std::string(key));
        if (found == run->end() || !found->second.is_string()) return std::nullopt;
        return found->second.as_string();
    };
    if (text("state") != "interrupted" || text("product") != product) return std::nullopt;
    const auto stopped = run->find("stoppedAt");
    const auto* at = stopped == run->end() ? nullptr : stopped->second.if_object();
    if (at == nullptr) return std::nullopt;
    const auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto found = at->find(std::string(key));
        return found == at->end() ? std::nullopt : found->second.as_u64();
    };
    const auto line = count("sourceLine");
    const auto stopped_piece = count("piece").value_or(0);
    if (!line || *line == 0 || (stopped_piece != piece && !(stopped_piece == 0 && piece == 1))) return std::nullopt;
    return line;
}

JobRequestError resume_failure_error(const machine::ResumeFailure& failure, const machine::ResumeQuery& query) {
    if (const auto* range = std::get_if<machine::LineOutOfRange>(&failure)) {
        return invalid_request(fmt::format("Choose a line between 1 and {}.", range->line_count));
    }
    if (std::holds_alternative<machine::NoPieceOrLine>(failure)) {
        if (query.line) return invalid_request(fmt::format("Piece {} has no line {} of the source.", query.piece, *query.line));
        return invalid_request(fmt::format("This job has no piece {}.", query.piece));
    }
    return JobRequestError{"unreadable", std::get<machine::Unreadable>(failure).message};
}

// The piece a plan or a start from a line is for: the first when the app
// names none, as a job of one piece needs no naming.
std::optional<std::uint64_t> requested_piece(const json::Value& payload) {
    const auto* member = payload_member(payload, "piece");
    if (member == nullptr || member->is_null()) return 1;
    return json_count(*member);
}

}  // namespace

void keep_resume_plan(std::vector<ResumePlanEntry>& plans, ResumePlanEntry entry) {
    std::erase_if(plans, [&](const ResumePlanEntry& kept) { return kept.fingerprint == entry.fingerprint; });
    if (plans.size() >= kMaxResumePlans) plans.erase(plans.begin(), plans.end() - (kMaxResumePlans - 1));
    plans.push_back(std::move(entry));
}

json::Value link_machine_z_json(double z) {
    if (!std::isfinite(z)) return json::Value();
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (std::trunc(z) == z && std::fabs(z) < kExactIntegers) return json::Value(static_cast<std::int64_t>(z));
    return json::Value(z);
}

std::optional<JobRequestError> queue_resume_plan(Hub& hub, LoadedJob& loaded, JobRequest& request) {
    const auto& job = loaded.job;
    const auto current = current_job_program(loaded);
    if (!current) {
        return JobRequestError{"notRunYet", "Start this job from the beginning once: its program is made when it starts."};
    }
    const job::ProgramHandle* program = &*current;

    const std::uint64_t piece_count = job_piece_count(job);
    const auto piece = requested_piece(request.argument);
    if (!piece || *piece < 1 || *piece > piece_count || *piece > std::numeric_limits<std::uint32_t>::max()) {
        return invalid_request(fmt::format("Choose a piece between 1 and {}.", piece_count));
    }
    const auto line = asked_line(request.argument);
    if (line && *line == 0) return invalid_request("line is a line of the source, from 1, or null.");

    machine::ResumeQuery query;
    query.program = machine::StoredProgram{job::program_handle_path(*program), program->sha256()};
    // Without a line, a run that stopped in this piece goes on where it
    // stopped: its start would cut again what the run has cut.
    query.line = line ? line : run_stop_line(job, program->sha256(), *piece);
    query.piece = *piece;
    if (!job.recipe.operations.empty()) {
        query.provenance = job::program_runs_path(hub.programs->folder(), program->sha256());
    }
    query.machine_safe_z = grid_link_z(job);
    query.spindle_dwell = spindle_dwell(request.argument);
    query.piece_count = piece_count;
    query.job = machine::JobIdentity{job.id, job.revision};

    record_intent(hub, request.socket, request.event, std::nullopt);
    hub.work.resume_plans.push_back(ResumePlanRequest{
        .query = std::move(query),
        .program = *program,
        .program_generation = hub.program_generation,
        .payload = request.argument,
        .requester = JobRequester{request.socket, request.event, std::move(request.ack)},
    });
    return std::nullopt;
}

void hub_on_resume_planned(Hub& hub, ResumePlanResult result) {
    auto& request = result.request;
    const auto& query = request.query;
    auto& ack = request.requester.ack;
    if (request.program_generation != hub.program_generation) {
        return answer_job_request(
            ack, std::unexpected(JobRequestError{"planNotCurrent", "The program changed while its plan was worked out."}));
    }
    if (!hub.loaded_job || hub.loaded_job->job.id != query.job.id) {
        return answer_job_request(ack, std::unexpected(JobRequestError{"notFound", "This job is no longer on the server."}));
    }
    if (!result.outcome) return answer_job_request(ack, std::unexpected(resume_failure_error(result.outcome.error(), query)));

    auto& plan = *result.outcome;
    auto answer = machine::plan_resume(plan, plan.fingerprint);
    if (auto* object = answer.if_object()) {
        object->insert_or_assign("piece", json::Value(query.piece));
        object->insert_or_assign("pieceCount", json::Value(query.piece_count));
        object->insert_or_assign("sourceLine", json::Value(plan.source_line));
        object->insert_or_assign("productLine", json::Value(plan.line));
        if (query.machine_safe_z) object->insert_or_assign("linkMachineZ", link_machine_z_json(*query.machine_safe_z));
        // What the machine may have lost comes before what the program holds.
        const auto doubts = resume_position_doubts(hub.machine_trust, hub.loaded_job->job, read_controller_snapshot(hub));
        if (!doubts.empty()) {
            auto& warnings = (*object)["warnings"];
            if (!warnings.is_array()) warnings = json::Value(json::Array{});
            auto& list = warnings.as_array();
            for (auto it = doubts.rbegin(); it != doubts.rend(); ++it) list.insert(list.begin(), position_doubt_json(*it));
        }
    }
    keep_resume_plan(hub.resume_plans, ResumePlanEntry{
                                           .fingerprint = plan.fingerprint,
                                           .job_id = query.job.id,
                                           .revision = query.job.revision,
                                           .piece = query.piece,
                                           // As asked: a plan without a line is
                                           // started from without one.
                                           .line = asked_line(request.payload),
                                           .start_line = plan.send_index,
                                           .preamble = plan.preamble,
                                           .plan = answer,
                                       });
    answer_job_request(ack, std::move(answer));
}

std::optional<JobRequestError> start_job_from(Hub& hub, LoadedJob& loaded, JobRequest& request) {
    if (auto refused = refuse_while_job_runs(hub, request.event)) return refused;
    if (auto refused = refuse_in_alarm(hub)) return refused;
    if (auto refused = refuse_while_machine_holds_run(hub)) return refused;
    const auto& job = loaded.job;
    const auto current = current_job_program(loaded);
    if (!current || !hub.loaded_program || hub.loaded_program->program.sha256() != current->sha256()) {
        return JobRequestError{"planNotCurrent", std::string(kPlanNotCurrent)};
    }

    const auto piece = requested_piece(request.argument);
    const auto line = payload_count(request.argument, "line");
    const auto* fingerprint = payload_member(request.argument, "fingerprint");
    const bool named = fingerprint != nullptr && fingerprint->is_string();
    std::uint64_t start_line = 1;
    std::vector<std::string> preamble;
    if (piece == 1u && !line && fingerprint == nullptr) {
        // The first line needs no plan.
    } else {
        const auto found = std::ranges::find_if(hub.resume_plans, [&](const ResumePlanEntry& entry) {
            return named && entry.fingerprint == fingerprint->as_string() && entry.job_id == job.id &&
                   piece == entry.piece && line == entry.line;
        });
        if (found == hub.resume_plans.end()) return JobRequestError{"planNotCurrent", std::string(kPlanNotCurrent)};
        start_line = found->start_line;
        if (start_line >= 2) preamble = found->preamble;
        // The plan's fingerprint says what the operator saw, not where the
        // machine is: a machine that may not stand where the run left it is
        // homed or given its work zero first.
        if (auto refused = refuse_unconfirmed_position(hub.machine_trust, job, read_controller_snapshot(hub))) {
            return refused;
        }
    }

    record_intent(hub, request.socket, request.event, std::nullopt);
    hub.last_manual_activity_at = hub.clock();
    hub_jobs_log()->info("starting {} (job {} revision {}) at line {}", logged_name(job.name), job.id, job.revision,
                         start_line);
    // The program starts only once the controller has taken the start line:
    // a refused line must not run the program from its first line.
    const auto id = send_awaiting_answer(
        hub, CommandOrigin{"job:startFrom", {}, request.socket.socket_id}, AnswerShape::StartFrom,
        std::move(request.ack), [start_line, preamble](std::uint64_t reply_id) mutable {
            return cc::ControllerCommand(cc::command::SetStartLine{cc::ReplyTo{true, reply_id}, start_line, preamble});
        });
    if (auto* entry = hub.pending_answers.find(id)) entry->start_preamble = std::move(preamble);
    return std::nullopt;
}

void answer_start_from(Hub& hub, PendingAck pending, const std::optional<std::string>& error) {
    if (error) {
        hub_jobs_log()->warn("the job is not started from its line: {}", *error);
        pending.ack(json::Array{json::Value(*error)});
        return;
    }
    std::vector<cc::ControllerCommand> start;
    start.emplace_back(cc::command::StartProgram{});
    send_controller_commands(hub, CommandOrigin{"job:startFrom", {}, std::nullopt}, std::move(start));
    hub.resume_preamble = std::move(pending.start_preamble);
    pending.ack(json::Array{json::Value()});
}

}  // namespace tessaline::hub
