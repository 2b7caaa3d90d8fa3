/*
 * Handles the controller's own queries around refusals. A query refused because the machine was
 * not idle is remembered once and sent again when both machine and workflow are idle.
 */
#include "cnc/controller/own_queries.hpp"

#include <algorithm>
#include <utility>

namespace cnc::controller {

void end_partial_line(Controller& c) {
    if (!c.active()) return;
    queue_output(c, std::string_view("\n"), WriteOrigin::Controller);
    // The bare newline is answered like any line, so it needs its own entry to keep later answers
    // matched.
    c.in_flight_replies.push_back(InFlightLine{PendingReply::none(), 0, true, true, {}});
}

void note_own_query_refusal(Controller& c, std::optional<std::uint32_t> code) {
    if (code != kNotIdleErrorCode || c.in_flight_replies.empty()) return;
    // The answer of a line a feeder reset dropped belongs to nobody.
    if (!c.dropped_fed_lines.empty() && c.dropped_fed_lines.front() == 0) return;
    const InFlightLine& line = c.in_flight_replies.front();
    if (!line.own_query || line.query.empty()) return;
    if (std::ranges::find(c.refused_queries, line.query) == c.refused_queries.end())
        c.refused_queries.push_back(line.query);
}

void repeat_refused_queries(Controller& c) {
    if (c.refused_queries.empty()) return;
    if (c.machine.status.state != "Idle" || c.workflow != WorkflowState::Idle) return;
    // The list is emptied before sending, so new refusals can be collected during the loop.
    for (const std::string& query : std::exchange(c.refused_queries, {})) send_own_query(c, query);
}

}  // namespace cnc::controller
