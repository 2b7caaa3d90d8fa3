#pragma once
// Starting the loaded job part way: "job:resumePlan" works out where and how a
// piece or a source line can be started from, and "job:startFrom" starts the
// controller's program from a plan it answered.

#include "native/service/service_message.hpp"
#include "native/hub/hub_records.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/jobs/loaded_job.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::hub {

struct Hub;

inline constexpr std::size_t kMaxResumePlans = 16;

// Keeps the plan: an entry of the same fingerprint is replaced, and the
// oldest goes when the list is full.
void keep_resume_plan(std::vector<ResumePlanEntry>& plans, ResumePlanEntry entry);
// "linkMachineZ": an integer when whole and below 2^53 in magnitude, else the
// number itself, null when not finite.
json::Value link_machine_z_json(double z);

// The steps of "job:resumePlan" after its revision: the program, the piece,
// the line, then the planning queued; the error of the first that fails.
std::optional<JobRequestError> queue_resume_plan(Hub& hub, LoadedJob& loaded, native::message::JobRequest& request);
// The steps of "job:startFrom" after its revision: the plan, then the start
// line sent to the controller, whose answer starts the program.
std::optional<JobRequestError> start_job_from(Hub& hub, LoadedJob& loaded, native::message::JobRequest& request);
// The controller answered the start line of a "job:startFrom": on success the
// program starts and the request is answered; an error only answers.
void answer_start_from(Hub& hub, PendingAck pending, const std::optional<std::string>& error);

}  // namespace tessaline::hub
