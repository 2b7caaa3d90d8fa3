#pragma once
// The pieces every job request is made of: finding the loaded job, the
// revision and product a request names, the refusal while a program runs,
// the error answers, the job's files and the "job:changed" announcement.

#include "error.hpp"
#include "job/job_store.hpp"
#include "native/service/message_parts.hpp"
#include "native/hub/jobs/loaded_job.hpp"

#include <tessaline/job/job.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::hub {

struct Hub;

using JobAnswer = std::expected<json::Value, JobRequestError>;

// {"code", one member per detail, "message"}, in byte order of the names.
json::Value job_request_error_json(const JobRequestError& error);
// Success: null and the value; failure: the error object alone. An empty
// acknowledgement drops the answer.
void answer_job_request(native::Acknowledgement& ack, JobAnswer result);

// The payload's member, or none when the payload is no object or lacks it.
const json::Value* payload_member(const json::Value& payload, std::string_view name);
// The member as a non-negative integer, or none.
std::optional<std::uint64_t> payload_count(const json::Value& payload, std::string_view name);
// The value as a non-negative integer (1.0 is 1), or none.
std::optional<std::uint64_t> json_count(const json::Value& value);
// The member's text; absent or not a text gives the empty text.
std::string payload_text(const json::Value& payload, std::string_view name);

// The loaded job when the payload's "id" names it, else notFound.
std::expected<LoadedJob*, JobRequestError> find_loaded_job(Hub& hub, const json::Value& payload);
// jobInProgress while the program sender runs or is paused, for the job
// events that change the job or the machine.
std::optional<JobRequestError> refuse_while_job_runs(const Hub& hub, std::string_view event);
// The ready product's checksum when the payload names the current revision
// and that checksum; else staleRevision, notReady or checksumMismatch.
std::expected<std::string, JobRequestError> check_named_revision(const job::Job& job, const json::Value& payload);
JobRequestError stale_revision_error(const job::Job& job);
// notConnected "Serial port \"{}\" not accessible" unless `port` is open.
std::optional<JobRequestError> require_open_port(const Hub& hub, std::string_view port);
// A machine in alarm refuses every line of a program (and a start would
// skip all of them): "machineAlarm" until it is unlocked or homed.
std::optional<JobRequestError> refuse_in_alarm(const Hub& hub);
// A stopped run's lines may still wait in the machine (a stop without force
// lets it run them out; a held machine waits for its reset): a program sent
// behind them would overrun its receive buffer and run after them.
// "machineBusy" until they are done.
std::optional<JobRequestError> refuse_while_machine_holds_run(const Hub& hub);

// The job's document as the file holds it, and as "job:changed" carries it.
std::string job_file_bytes(const job::Job& job);
json::Value job_document_json(const job::Job& job);
// "jobs/{id}.json", and "jobs/{id}/{revision}.json" for the revision about
// to be replaced; an id that cannot name a file writes nothing.
Result<> save_loaded_job(const job::JobStore& store, const job::Job& job);
Result<> keep_job_revision(const job::JobStore& store, const job::Job& job);

// Saves the loaded job, counts the change for the routes' copy and announces
// it to the apps of the job's port.
void notify_job_changed(Hub& hub);
// The job's pieces of state that live only while it is loaded, reset when
// it is replaced or unloaded.
void reset_job_run_state(Hub& hub);

// The recipe's operations parse, apply to the source, and name kept surface
// maps.
std::optional<JobRequestError> check_recipe(const job::JobStore& store, const job::Recipe& recipe,
                                            const LoadedJob& job);
// The program a start of the loaded job runs now: the product of the run of
// its current revision, else the source while the recipe has no operations;
// none while the product has still to be made.
std::optional<job::ProgramHandle> current_job_program(const LoadedJob& job);
// The pieces of the job's description (a count past 32 bits saturates); 1
// without a description.
std::uint32_t job_piece_count(const job::Job& job);
// The controller's loaded program follows the loaded job, on the job's port
// only.
void sync_sender_program(Hub& hub);

}  // namespace tessaline::hub
