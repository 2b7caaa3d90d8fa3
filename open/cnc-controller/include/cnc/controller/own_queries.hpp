#pragma once
// The controller's own queries at the start of a link and after a busy
// refusal. A link that opens on a controller which did not greet it (a
// network machine reached again, a board that does not reset when its port
// opens) may find the start of a line in the controller's receive buffer,
// left by the link that was lost: a line end goes first, so that it ends
// there and no query of the new link is glued to it. Such a controller may
// also still be running its buffer, and refuses the settings and build
// queries as busy ("error:8", "$" commands only when Idle): they are asked
// again once it reports Idle.

#include "cnc/controller/controller.hpp"

#include <cstdint>
#include <optional>

namespace cnc::controller {

// The error code with which the firmware refuses a "$" line while it is not Idle.
inline constexpr std::uint32_t kNotIdleErrorCode = 8;

// A line end whose answer, "ok" or an error for what it ended, is the
// controller's own. Sent once readiness comes from a status report rather
// than a greeting (a greeting means a fresh receive buffer).
void end_partial_line(Controller& c);

// An error reply arrived: when it answers one of the controller's own
// queries with "not idle", that query is kept to be asked again. Called
// before the reply is routed.
void note_own_query_refusal(Controller& c, std::optional<std::uint32_t> code);

// After each status report: once the machine is Idle and no run is going
// on, the queries it refused as busy are sent again, in order.
void repeat_refused_queries(Controller& c);

}  // namespace cnc::controller
