#pragma once
// The routes under "/api/pair": the pairing flow (info, window/open, the
// request with its long poll, status, pending, approve, deny) and the device
// routes (list, sign out, push and Live Activity registrations, revoke,
// rename). Each is a thin layer over the pairing engine: check the inputs,
// run one change step, turn the result into JSON. Answers are generic JSON
// maps, so their members come in byte order of the names.

#include "http/router.hpp"
#include "pairing/engine.hpp"
#include "state/app_state.hpp"

#include <tessaline/json/value.hpp>

namespace tessaline::http {

// Routes relative to "/api/pair".
Router pairing_flow_routes(const AppState& state);
Router device_routes(const AppState& state);

// {"status": name, "requestId": id} with the given HTTP status.
Response pairing_outcome_response(int status, std::string_view name, std::string_view request_id);
Response decision_error_response(const pairing::DecisionError& error, std::string_view verb);
// The five members of a pending request that apps may see.
json::Value pending_request_json(const pairing::PendingRequest& request);
// The device view, with "is_self" relative to the caller.
json::Value device_json(const pairing::PairedDevice& device, std::string_view caller_id);

// The request body as a JSON object; anything else reads as an empty object.
json::Value body_object(std::string_view body);

}  // namespace tessaline::http
