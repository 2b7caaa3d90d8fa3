#pragma once
// The payloads that report runs: "sender:status" for the program sender,
// "feeder:status" for the command feeder, the hold reason both carry, and
// the probing result the hub answers a probe command with.

#include <optional>
#include <span>

#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/feeder.hpp"
#include "cnc/controller/sender.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::native {

// null, or {"data" (only when not empty), "err": true (only when set), "msg"}.
json::Value hold_reason_json(const std::optional<cnc::controller::HoldReason>& reason);

// {"hold", "holdReason", "pending", "queue"}.
json::Value feeder_status_json(const cnc::controller::FeederSnapshot& status);

// The sender's counters and times as they are, "sp": 1 (character
// counting), and the context value unchanged.
json::Value sender_status_json(const cnc::controller::SenderSnapshot& snapshot, json::Value context);

// {"reports": [{"succeeded", "x", "y", "z"}, ...]} in the order of the
// contacts.
json::Value probe_result_json(std::span<const cnc::controller::ProbePoint> reports);

}  // namespace tessaline::native
