/*
 * Builds one progress event from its arguments alone, without reading the hub, so the caller
 * decides which estimate and piece position go in.
 */
#include "native/hub/job_progress_record.hpp"

namespace tessaline::hub {

JobProgress job_progress_record(std::string port, const cnc::controller::event::RunProgress& report,
                                const std::optional<LiveEstimate>& live, const std::optional<PieceProgress>& pieces) {
    JobProgress progress;
    progress.port = std::move(port);
    progress.phase = report.paused ? JobPhase::Paused : JobPhase::Running;
    progress.received = report.received;
    progress.total = report.total;
    progress.elapsed_time = static_cast<double>(report.elapsed_time);
    // Progress and remaining time come from the same estimate, so they agree; its seconds become
    // milliseconds, 90 s giving 90000.
    if (live) {
        progress.progress = live->progress;
        progress.remaining_time = static_cast<double>(whole_milliseconds(live->remaining_seconds));
    } else {
        progress.remaining_time = static_cast<double>(report.remaining_time);
    }
    // A count of 0 or 1 leaves both piece fields at their defaults, as if no pieces had been
    // passed.
    if (pieces && pieces->piece_count >= 2) {
        progress.piece = pieces->piece;
        progress.piece_count = pieces->piece_count;
    }
    progress.hold_reason = report.hold_code;
    progress.tool = report.laser ? "laser" : "spindle";
    return progress;
}

}  // namespace tessaline::hub
