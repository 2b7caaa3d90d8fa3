#pragma once
// The progress of a running program as the job-events task reads it: the
// controller's counts and times, with the hub's own estimate of the time
// left where it has one.

#include "native/hub/run_estimate.hpp"
#include "state/machine_event.hpp"

#include <cnc/controller/controller.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaline::hub {

// Where a running job is in its pieces.
struct PieceProgress {
    std::uint32_t piece = 0;
    std::uint32_t piece_count = 0;
};

// The event of one progress report of the controller. The estimate's live
// values, when there are any, give the progress and the remaining time
// (whole milliseconds); otherwise the controller's remaining time is taken and
// there is no progress. The piece is given only for a job of 2 pieces or more.
JobProgress job_progress_record(std::string port, const cnc::controller::event::RunProgress& report,
                                const std::optional<LiveEstimate>& live, const std::optional<PieceProgress>& pieces);

}  // namespace tessaline::hub
