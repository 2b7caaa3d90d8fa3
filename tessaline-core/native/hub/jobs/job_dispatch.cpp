// The seven job events: each runs its checks in a fixed order and the first
// that fails answers; what is left runs here or is queued for the blocking
// pool and finished by its completion.

#include "history/past_runs.hpp"
#include "native/hub/hub_log.hpp"
#include "machine/config/macros.hpp"
#include "job/program_arrival.hpp"
#include "native/hub/app_command_args.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_check.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/jobs/job_resume.hpp"
#include "native/hub/jobs/job_runner.hpp"

#include <tessaline/job/recipe.hpp>
#include <tessaline/job/refusals.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace tessaline::hub {

namespace {

using native::message::JobRequest;

// Only the bytes A to Z change, whatever the locale, and the other bytes, such as those of UTF-8
// text, pass through untouched. "AB12" becomes "ab12".
std::string lower_ascii(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// Records the outcome of a request that ends now and answers it.
void finish_request(Hub& hub, JobRequest& request, JobAnswer result) {
    // The intent is recorded before the answer goes out, because the result is moved into the
    // answer and its error message could not be read afterwards.
    if (result) {
        record_intent(hub, request.socket, request.event, std::nullopt);
    } else {
        record_intent(hub, request.socket, request.event, result.error().message);
    }
    answer_job_request(request.ack, std::move(result));
}

// What a past run gives a new job.
struct PastJobSource {
    job::ProgramHandle program;
    std::string name;
    job::Recipe recipe;
};

// A past run of the history reopened: its kept source program, its name, and
// its recipe narrowed to the chosen pieces when "pieces" is given.
std::expected<PastJobSource, JobRequestError> reopen_past_job(Hub& hub, const std::string& id,
                                                              const json::Value* pieces) {
    // Without a history the record is empty too, so the lookup ends in notFound and the
    // dereferences of hub.history below are reached only when it exists.
    const auto record = hub.history ? history::find_history_record(*hub.history, id) : std::nullopt;
    if (!record) return std::unexpected(JobRequestError{"notFound", "This job is no longer in the history."});
    auto loaded = history::load_history_job(*hub.history, id);
    // Two different failures: an error means the kept job could not be read and carries its cause,
    // while an empty result, tested next, means the program is gone although its record remains.
    if (!loaded) {
        return std::unexpected(
            JobRequestError{"unreadable", fmt::format("The program cannot be read: {}.", loaded.error().chain())});
    }
    if (!*loaded) return std::unexpected(JobRequestError{"notFound", "This job's program is no longer kept."});
    auto& past = **loaded;
    auto recipe = std::move(past.job.recipe);
    // An absent or null "pieces" keeps the whole recipe. With a list, [1, 2.0] gives the pieces 1
    // and 2, while -1, 1.5, a text or a number above 32 bits refuses the whole request rather than
    // skipping that entry.
    if (pieces != nullptr && !pieces->is_null()) {
        const auto* list = pieces->if_array();
        std::vector<std::uint32_t> chosen;
        for (const auto& piece : list != nullptr ? *list : json::Array{}) {
            const auto number = json_count(piece);
            // Clearing the list pointer doubles as the error flag: it stops the loop here and
            // leads to the same refusal as a "pieces" that was no array to begin with.
            if (!number || *number > std::numeric_limits<std::uint32_t>::max()) list = nullptr;
            if (list == nullptr) break;
            chosen.push_back(static_cast<std::uint32_t>(*number));
        }
        if (list == nullptr) return std::unexpected(invalid_request("pieces is a list of piece numbers."));
        // The numbers are matched against the pieces of the past job's own description, so the
        // recipe and the description have to come from the same reopened run.
        auto narrowed = job::choose_pieces(recipe, past.job.description.pieces, chosen);
        if (!narrowed) return std::unexpected(invalid_request(std::move(narrowed.error())));
        recipe = std::move(*narrowed);
    }
    return PastJobSource{std::move(past.source), record->name, std::move(recipe)};
}

// "job:create": the source named by "from", prepared and analysed on the
// blocking pool; the completion answers.
std::optional<JobRequestError> create_job(Hub& hub, JobRequest& request) {
    // The port and the running job are tested before "from" is looked at, so a refused request
    // neither writes a macro into the store nor opens a watched file.
    const auto port = payload_text(request.argument, "port");
    if (auto refused = require_open_port(hub, port)) return refused;
    if (auto refused = refuse_while_job_runs(hub, request.event)) return refused;

    // The empty object is static because a reference to it outlives this statement. With no "from"
    // the kind reads as empty text and the request falls through to the last branch, which refuses
    // it.
    static const json::Value no_members{json::Object{}};
    const auto* from_member = payload_member(request.argument, "from");
    const json::Value& from = from_member != nullptr ? *from_member : no_members;
    const auto kind = payload_text(from, "kind");

    // Each accepted kind fills either the program or the watched file, not both. The recipe stays
    // empty except for "history", and "source" leaves the context null.
    std::optional<job::ProgramHandle> program;
    std::unique_ptr<cnc::io::ByteReader> watched_file;
    std::string name;
    json::Value context;
    job::Recipe recipe;
    if (kind == "source") {
        // The digest is lowered before the lookup, so one sent in capitals is looked up in the
        // same form as one sent in small letters. It also serves as the job's name when the
        // request gives none.
        const auto sha256 = lower_ascii(payload_text(from, "sha256"));
        auto opened = job::open_program(*hub.programs, sha256);
        if (!opened || !*opened) return JobRequestError{"notFound", "This program is not on the server."};
        program = std::move(**opened);
        name = payload_text(from, "name");
        if (name.empty()) name = sha256;
    } else if (kind == "macro") {
        const auto id = payload_text(from, "id");
        // Ids are ensured on the configured macros before the search, since the request names a
        // macro by its id. Without a configuration the result is the same notFound as for an
        // unknown id.
        const auto macro = hub.config ? macro_by_id(machine::ensure_macro_ids(*hub.config), id) : std::nullopt;
        if (!macro) return JobRequestError{"notFound", "This macro is not on the server."};
        // A macro is a few lines: written into the store here, not on the pool.
        auto stored = job::store_program_text(*hub.programs, macro->content);
        if (!stored) return JobRequestError{"unreadable", std::string(stored.error())};
        program = std::move(*stored);
        name = macro->name;
        context = json::Value(json::Object{{"id", json::Value(id)}, {"kind", json::Value("macro")}});
    } else if (kind == "watch") {
        const auto path = payload_text(from, "path");
        if (!hub.read_watch_file) return JobRequestError{"notFound", "No watch folder configured on the server"};
        auto file = hub.read_watch_file(path);
        if (!file) return JobRequestError{"notFound", std::move(file.error())};
        // The file is only opened here. Its reader travels with the request to the pool, which
        // leaves the program empty for this kind.
        watched_file = std::move(*file);
        name = path;
        context = json::Value(json::Object{{"kind", json::Value("watch")}, {"path", json::Value(path)}});
    } else if (kind == "history") {
        const auto id = payload_text(from, "id");
        auto past = reopen_past_job(hub, id, payload_member(from, "pieces"));
        if (!past) return std::move(past.error());
        program = std::move(past->program);
        name = std::move(past->name);
        recipe = std::move(past->recipe);
        context = json::Value(json::Object{{"id", json::Value(id)}, {"kind", json::Value("history")}});
    } else {
        return invalid_request("A job is created from a source, a watched file or a macro.");
    }

    // The device stays empty unless the socket gave an id or a name, so a job made by an unnamed
    // client does not carry a device with two blank fields.
    std::optional<native::RequestingDevice> device;
    if (request.socket.device_id.size() + request.socket.device_name.size() > 0) {
        device = native::RequestingDevice{request.socket.device_id, request.socket.device_name};
    }
    // Queuing hands over the acknowledgement, so from here on the completion owes the answer. The
    // planner settings are taken from the controller snapshot of this moment, not of the moment
    // the analysis runs.
    hub.work.program_analyses.push_back(ProgramAnalysisRequest{
        .program = std::move(program),
        .watched_file = std::move(watched_file),
        .job_name = std::move(name),
        .device = std::move(device),
        .context = std::move(context),
        .recipe = std::move(recipe),
        .settings = hub_planner_settings(hub, read_controller_snapshot(hub)),
        .requester = JobRequester{request.socket, request.event, std::move(request.ack)},
        .port = port,
    });
    return std::nullopt;
}

// Replaces the recipe of the loaded job and makes it a new revision. The caller has already
// matched "baseRevision" and refused a running job; the recipe is read and checked before the
// first change, so a refusal leaves the job as it was.
JobAnswer update_job(Hub& hub, LoadedJob& loaded, JobRequest& request) {
    static const json::Value absent;
    const auto* recipe_member = payload_member(request.argument, "recipe");
    auto recipe = job::read_recipe_document(recipe_member != nullptr ? *recipe_member : absent);
    if (!recipe) return std::unexpected(JobRequestError(recipe.error()));
    if (auto refused = check_recipe(hub.job_store, *recipe, loaded)) return std::unexpected(std::move(*refused));

    // The clock is signed and the stored time is not: a negative reading is held at 0 instead of
    // wrapping to a huge number.
    const auto now = std::max<std::int64_t>(hub.clock(), 0);
    auto& job = loaded.job;
    // The old revision has to be written before the number goes up and the recipe is replaced, as
    // the file is named after job.revision: going from 4 to 5 writes 4.json with the recipe of 4.
    // A failed write is logged and does not stop the update.
    if (auto kept = keep_job_revision(hub.job_store, job); !kept) {
        hub_jobs_log()->warn("cannot keep revision {} of the job {}: {}", job.revision, job.id, kept.error().chain());
    }
    // The job's "run" member is left in place. It names the revision it was made for, so after
    // this step current_job_program no longer takes its product for the current one.
    ++job.revision;
    job.recipe = std::move(*recipe);
    job.updated_at = static_cast<std::uint64_t>(now);
    job.updated_by = job::Device{request.socket.device_id, request.socket.device_name};
    // Product, description and analysis were derived from the replaced recipe, so they go
    // together; keeping one of them would describe a program this revision does not have.
    job.product = job::Product{};
    job.description.reset();
    loaded.product_analysis.reset();
    hub_jobs_log()->info("job {} revision {}: {} operations", job.id, job.revision, job.recipe.operations.size());

    // These calls read the job as it now stands, so they come after the last field is set. The
    // sender is synchronised last: with operations in the recipe there is no program for the new
    // revision yet, and the one in the controller is unloaded.
    notify_job_changed(hub);
    queue_product_validation(hub);
    prune_stray_surface_maps(hub);
    sync_sender_program(hub);
    return json::Value(json::Object{{"revision", json::Value(job.revision)}});
}

// Expects a loaded job that is not running, both checked by the caller. References into
// hub.loaded_job are dead once this returns.
void unload_job(Hub& hub, const JobRequest& request) {
    std::vector<cc::ControllerCommand> commands;
    commands.emplace_back(cc::command::UnloadProgram{});
    send_controller_commands(hub, CommandOrigin{"job:unload", {}, request.socket.socket_id}, std::move(commands));

    // Moving the job out keeps its id and port for the log, the file removal and the event. The
    // move leaves the optional filled, hence the reset that follows.
    auto unloaded = std::move(*hub.loaded_job);
    hub.loaded_job.reset();
    reset_job_run_state(hub);
    ++hub.job_changes;
    hub_jobs_log()->info("job {} unloaded", unloaded.job.id);
    (void)job::remove_job_files(hub.job_store.jobs_folder, unloaded.job.id);
    // The event goes out only if the job's own port is the open one; clients on another port were
    // not working with this job.
    if (hub.open_port && hub.open_port->port == unloaded.job.port) {
        queue_emit_to_port(hub, "job:unloaded",
                           json::Array{json::Value(json::Object{{"id", json::Value(unloaded.job.id)},
                                                                {"version", json::Value(1)}})});
    }
    prune_stray_surface_maps(hub);
}

// The shared start of "job:check" and "job:start": finds the job, then matches revision and
// checksum. On success the results are in the two output parameters and the returned null is a
// mere sign of success; on failure the checksum is unset and must not be used.
JobAnswer check_then(Hub& hub, JobRequest& request, LoadedJob*& loaded, std::string& checksum) {
    auto found = find_loaded_job(hub, request.argument);
    if (!found) return std::unexpected(std::move(found.error()));
    loaded = *found;
    auto named = check_named_revision(loaded->job, request.argument);
    if (!named) return std::unexpected(std::move(named.error()));
    checksum = std::move(*named);
    return json::Value();
}

// Changes nothing and queues nothing. The fingerprint in its answer is what "job:start" expects
// back in "check".
JobAnswer check_request(Hub& hub, JobRequest& request) {
    LoadedJob* loaded = nullptr;
    std::string checksum;
    if (auto checked = check_then(hub, request, loaded, checksum); !checked) return checked;
    return check_answer(check_loaded_job(hub, *loaded, checksum));
}

// "job:start": everything is checked now; the product program is made on the
// blocking pool and started by its completion, which answers.
std::optional<JobRequestError> start_request(Hub& hub, JobRequest& request) {
    LoadedJob* loaded = nullptr;
    std::string checksum;
    if (auto checked = check_then(hub, request, loaded, checksum); !checked) return std::move(checked.error());
    auto check = check_loaded_job(hub, *loaded, checksum);
    const auto* named = payload_member(request.argument, "check");
    // The check is run again and its fingerprint compared with the one the client saw. A missing
    // or different value refuses the start and sends the current warnings and fingerprint along,
    // so the client can show them and ask again.
    if (named == nullptr || !named->is_string() || named->as_string() != check.fingerprint) {
        auto answer = check_answer(check);
        job::JobErrorDetails details(answer.as_object().begin(), answer.as_object().end());
        return JobRequestError{"checkChanged", "The warnings changed since you checked this job.", std::move(details)};
    }
    // The first refusal wins, so the order decides what the user reads: a running job is reported
    // before a closed port, and an alarm before lines left over from a stopped run.
    if (auto refused = refuse_while_job_runs(hub, request.event)) return refused;
    if (auto refused = require_open_port(hub, loaded->job.port)) return refused;
    if (auto refused = refuse_in_alarm(hub)) return refused;
    if (auto refused = refuse_while_machine_holds_run(hub)) return refused;

    hub.last_manual_activity_at = hub.clock();
    hub_jobs_log()->info("starting {} (job {} revision {})", logged_name(loaded->job.name), loaded->job.id,
                         loaded->job.revision);
    // Recorded here because an accepted start does not pass through finish_request in this
    // function's caller; a refused one does, and is recorded there with its message.
    record_intent(hub, request.socket, request.event, std::nullopt);
    // The job may change while the pool works, so the request carries the job id, the revision and
    // the checksum that were checked rather than a pointer to the loaded job.
    hub.work.program_preparations.push_back(ProgramPreparationRequest{
        .job_id = loaded->job.id,
        .revision = loaded->job.revision,
        .input = product_build_input(hub, *loaded),
        .checksum = std::move(checksum),
        .payload = request.argument,
        .requester = JobRequester{request.socket, request.event, std::move(request.ack)},
    });
    return std::nullopt;
}

}  // namespace

// The request is taken by value so that a handler can move its acknowledgement into queued work.
// The event name stays a reference into it and must not be moved away.
void hub_job_request(Hub& hub, JobRequest request) {
    const auto& event = request.event;
    if (event == "job:create") {
        // An empty result means the work was queued and the completion answers. Finishing the
        // request here as well would find the acknowledgement already moved.
        if (auto refused = create_job(hub, request)) finish_request(hub, request, std::unexpected(std::move(*refused)));
        return;
    }
    if (event == "job:check") return finish_request(hub, request, check_request(hub, request));
    if (event == "job:start") {
        if (auto refused = start_request(hub, request)) finish_request(hub, request, std::unexpected(std::move(*refused)));
        return;
    }
    // Unknown names are turned away before the job is looked up; otherwise a misspelt event
    // without a loaded job would be answered with notFound.
    constexpr std::array named_job_events{"job:update", "job:unload", "job:resumePlan", "job:startFrom"};
    if (std::ranges::find(named_job_events, std::string_view(event)) == named_job_events.end()) {
        return finish_request(hub, request, std::unexpected(invalid_request(fmt::format("Unknown request: {}", event))));
    }

    auto found = find_loaded_job(hub, request.argument);
    if (!found) return finish_request(hub, request, std::unexpected(std::move(found.error())));
    LoadedJob& loaded = **found;

    if (event == "job:update") {
        // A missing or malformed "baseRevision" gives no number, which differs from every
        // revision, so it is refused as stale. Two clients editing revision 4 cannot both succeed:
        // the first makes it 5 and the second gets the stale answer.
        if (payload_count(request.argument, "baseRevision") != loaded.job.revision) {
            return finish_request(hub, request, std::unexpected(stale_revision_error(loaded.job)));
        }
        if (auto refused = refuse_while_job_runs(hub, event)) {
            return finish_request(hub, request, std::unexpected(std::move(*refused)));
        }
        auto answer = update_job(hub, loaded, request);
        return finish_request(hub, request, std::move(answer));
    }
    if (event == "job:unload") {
        if (auto refused = refuse_while_job_runs(hub, event)) {
            return finish_request(hub, request, std::unexpected(std::move(*refused)));
        }
        // The reference to the loaded job dangles after this call, so the answer is a plain null
        // that needs nothing from it.
        unload_job(hub, request);
        return finish_request(hub, request, json::Value());
    }
    // "job:resumePlan" and "job:startFrom".
    if (payload_count(request.argument, "revision") != loaded.job.revision) {
        return finish_request(hub, request, std::unexpected(stale_revision_error(loaded.job)));
    }
    // As with create and start, a returned error is answered here, and an empty result leaves the
    // answer to the called function's own path.
    auto refused = event == "job:resumePlan" ? queue_resume_plan(hub, loaded, request)
                                             : start_job_from(hub, loaded, request);
    if (refused) finish_request(hub, request, std::unexpected(std::move(*refused)));
}

}  // namespace tessaline::hub
