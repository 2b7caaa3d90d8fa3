#pragma once
// The check of a job against the machine as it stands, its answer, and what a
// product is built from.

#include "native/hub/jobs/loaded_job.hpp"
#include "native/hub/work_lists.hpp"

#include <tessaline/job/description.hpp>
#include <tessaline/json/value.hpp>

#include <string>
#include <vector>

namespace tessaline::hub {

struct Hub;

struct CheckOutcome {
    std::vector<job::Warning> warnings;
    std::string fingerprint;
};

// The machine's facts of the controller snapshot and the configuration, the
// check over them, and its fingerprint with the revision and checksum.
CheckOutcome check_loaded_job(const Hub& hub, const LoadedJob& job, std::string_view checksum);
// {"fingerprint", "warnings"}.
json::Value check_answer(const CheckOutcome& check);

// One revision of the loaded job, as a product build takes it.
ProductBuildInput product_build_input(const Hub& hub, const LoadedJob& job);
// Queues the validation of the loaded job's current product.
void queue_product_validation(Hub& hub);

}  // namespace tessaline::hub
