/*
 * Takes a new device through pairing, from asking about the server to receiving a token. A
 * submission that is not settled at once lists a waiter and is held as a long poll; a paired
 * device's approve or deny, arriving on another connection, changes the same PairingState, and the
 * waiter's outcome becomes the held answer. When the wait runs out first, the app is told
 * "pending" and can go on asking the status route with its requestId. State and waiters belong to
 * the shared pairing service, and writes to the state go through pairing->change.
 */
#include "http/auth.hpp"
#include "http/deferred.hpp"
#include "http/main_router.hpp"
#include "http/open_route_guards.hpp"
#include "http/pair/pair_routes.hpp"
#include "http/query.hpp"
#include "logging/logging.hpp"
#include "pairing/service.hpp"
#include "runtime/task.hpp"
#include "time_text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tessaline::http {

namespace {

using pairing::PairingOutcome;
using pairing::PairingState;
using pairing::PendingStatus;

// Bounds how long one submission is held, not how long the pairing request lives: that has its own
// expires_at, sent along with the "pending" answer.
constexpr auto kLongPoll = std::chrono::seconds(60);
// Anyone on the network may ask to pair, and the name asked under is kept,
// saved, logged and shown as given: a body of this size holds any real
// request, while the server's general bound (made for program uploads)
// would let one request fill the log and the state file.
constexpr std::size_t kRequestBodyLimit = 64 * 1024;

// Has the same target name as the logger of the device routes, so the log shows both under one
// name.
const Logger& flow_log() {
    static const Logger logger = log_target("tessaline_core::http::pair");
    return logger;
}

Response json_answer(int status, json::Object body) {
    return Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

// A request refused for coming too soon after the last ones: the app is told
// how long to wait, in its text and in "Retry-After" (whole seconds, rounded
// up, at least one).
Response rate_limited(std::int64_t retry_after_ms) {
    // Adding 999 before the division rounds up: 1000 ms gives 1 and 1001 ms gives 2. A wait of 0
    // ms gives 0, which max lifts to 1.
    const auto seconds = std::max<std::int64_t>(1, (retry_after_ms + 999) / 1000);
    auto response = json_error(429, fmt::format("rate limit exceeded: ask again in {} s", seconds));
    response.headers.set("retry-after", std::to_string(seconds));
    return response;
}

// A member that counts as given: a string of at least one byte.
std::optional<std::string> given_string(const json::Value& body, std::string_view name) {
    // A number, a null and "" are all treated as absent, while a string of one blank counts as
    // given. The result owns its text, so it stays valid when body was a temporary, as in decide.
    const json::Value* member = body.find(name);
    if (!member || !member->is_string() || member->as_string().empty()) return std::nullopt;
    return member->as_string();
}

// Without a value the member is still written, holding a default json::Value, so the set of keys
// stays the same.
json::Value optional_i64(const std::optional<std::int64_t>& value) {
    return value ? json::Value(*value) : json::Value();
}

// expiresAt is the plain integer here, whereas get_pair_info writes the window's expiry as text
// through format_timestamp_ms.
json::Value window_json(const pairing::PairingWindowStatus& status) {
    json::Object o;
    o["open"] = status.open;
    o["expiresAt"] = optional_i64(status.expires_at);
    o["remainingSeconds"] = optional_i64(status.remaining_seconds);
    o["restrictedToFingerprint"] =
        status.restricted_to_fingerprint ? json::Value(*status.restricted_to_fingerprint) : json::Value();
    return json::Value(std::move(o));
}

Response approved_answer(std::string_view token, std::string_view request_id) {
    json::Object o;
    o["status"] = "approved";
    o["token"] = token;
    o["requestId"] = request_id;
    return json_answer(200, std::move(o));
}

Response pending_answer(std::string_view request_id, std::string_view expires_at) {
    json::Object o;
    o["status"] = "pending";
    o["requestId"] = request_id;
    o["expiresAt"] = expires_at;
    return json_answer(200, std::move(o));
}

// Gives each way a request can end its own HTTP status, so the app can tell them apart without
// reading the body. The switch has no default label, which lets the compiler warn about a kind
// added later; the return after it covers a value outside the listed kinds.
Response outcome_answer(const PairingOutcome& outcome, std::string_view request_id) {
    switch (outcome.kind) {
        case PairingOutcome::Kind::Approved: return approved_answer(outcome.token, request_id);
        case PairingOutcome::Kind::Denied: return pairing_outcome_response(403, "denied", request_id);
        case PairingOutcome::Kind::Expired: return pairing_outcome_response(410, "expired", request_id);
        case PairingOutcome::Kind::Superseded: return pairing_outcome_response(409, "superseded", request_id);
    }
    return pairing_outcome_response(409, "superseded", request_id);
}

// The one optional query member requestId. A query that cannot be read as
// that (requestId twice, bytes that are not UTF-8) is refused as the query
// decoder refuses it: 400 with a plain-text reason.
std::expected<std::optional<std::string>, Response> request_id_query(const Request& request) {
    // There are three results to tell apart: an error response to send as it is, an empty optional
    // when requestId is absent, and a string, which is empty for "requestId=". Other names in the
    // query are passed over.
    auto pairs = query_pairs(request);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::optional<std::string> found;
    for (auto& [name, value] : *pairs) {
        if (name != "requestId") continue;
        // With "requestId=a&requestId=b" the first turn sets found and the second ends here, even
        // if both values are equal.
        if (found) return std::unexpected(query_refusal("duplicate field `requestId`"));
        found = std::move(value);
    }
    return found;
}

Response get_pair_info(const AppState& state) {
    auto& pairing = *state.pairing;
    const auto& info = *state.server_info;
    // These are three separate calls with no lock held across them, so a change in between can
    // show in one value and not in another.
    auto window = pairing.pairing_window_status();
    auto server_id = pairing.server_id();
    auto devices = pairing.paired_devices();
    json::Object o;
    o["serverId"] = server_id;
    o["name"] = info.host_name;
    o["version"] = info.version;
    o["controller"] = info.controller;
    // The presence of tls_fingerprint decides scheme, fingerprint and expiry together. Without TLS
    // the latter two are empty strings, so their type does not change.
    o["scheme"] = info.tls_fingerprint ? "https" : "http";
    o["tlsFingerprint"] = info.tls_fingerprint ? "sha256:" + *info.tls_fingerprint : std::string();
    o["tlsExpiresAt"] = info.tls_fingerprint ? format_timestamp_ms(info.tls_expires_at) : std::string();
    o["pairingOpen"] = window.open;
    o["pairedCount"] = static_cast<std::uint64_t>(devices.size());
    // Filled in only for a window that is open and has an end; an expiry left over from a closed
    // window is not shown.
    o["pairingWindowExpiresAt"] =
        window.open && window.expires_at ? json::Value(format_timestamp_ms(*window.expires_at)) : json::Value();
    o["platform"] = info.platform;
    o["pairingAtBoot"] = info.pairing_at_boot;
    return json_answer(200, std::move(o));
}

Response open_window_handler(const AppState& state, const Request& request) {
    // The guards around this route look at the Host and at browser headers, not at the peer, so
    // this check is what keeps other computers from opening the window.
    if (!is_loopback_address(request.peer.address)) return json_error(403, "loopback only");
    // Opening and reading back happen in one change step with the same now, so the answer
    // describes the window just opened and not a later state.
    auto window = state.pairing->change([](PairingState& s, std::int64_t now) {
        pairing::open_pairing_window(s, std::nullopt, pairing::WindowReason::LocalRequest,
                                     pairing::configured_window_seconds(s.core), now);
        return pairing::window_status_at(s, now);
    });
    flow_log()->info("pairing window opened via local request");
    json::Object o;
    o["status"] = "ok";
    o["window"] = window_json(window);
    return json_answer(200, std::move(o));
}

// Submits the request and answers at once when the device is paired, limited or invalid; otherwise
// it returns a deferred response that waits for the decision.
Response request_pairing(const AppState& state, const Request& request) {
    // Checked before parsing, so an oversized body costs no JSON work. Exactly 65536 bytes still
    // pass.
    if (request.body.size() > kRequestBodyLimit)
        return Response::text(413, "Failed to buffer the request body: length limit exceeded",
                              "text/plain; charset=utf-8");
    auto body = body_object(request.body);
    auto name = given_string(body, "deviceName");
    auto uuid = given_string(body, "clientUUID");
    if (!name || !uuid) return json_error(400, "deviceName and clientUUID are required");
    // The port is left out, since it usually differs between connections of one device.
    std::optional<std::string> address = request.peer.address.to_string();

    // The waiter is registered in the same change step that stores the
    // request: whatever ends the request afterwards (a newer request, a
    // decision, its expiry) resolves the waiters that are listed by then,
    // so a request replaced a moment after its submission must already be
    // listed to hear that it was superseded.
    auto receiver = std::make_shared<OneshotReceiver<PairingOutcome>>();
    // Filled inside the change step, before the submission, because a submission that pairs at
    // once may itself add the device to the list. It is kept out here for the log line below.
    bool first = false;
    auto outcome = state.pairing->change([&](PairingState& s, std::int64_t now) {
        first = s.core.paired_devices.empty();
        auto submitted = pairing::submit_pairing_request(s, *name, *uuid, address, now);
        if (submitted.kind == pairing::SubmitOutcome::Kind::Pending) {
            // Made for a pending request only; in the other cases the receiver stays as
            // constructed and is not read.
            auto [sender, rx] = oneshot<PairingOutcome>();
            *receiver = std::move(rx);
            state.pairing->add_waiter_locked(submitted.request_id, std::move(sender));
        }
        return submitted;
    });
    using Kind = pairing::SubmitOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Paired: {
            // The later devices are logged as their pairing is announced to
            // the devices already paired; the first has nobody to tell.
            if (first) flow_log()->info("new device paired: \"{}\"", *name);
            json::Object o;
            o["status"] = "paired";
            o["token"] = outcome.token;
            o["deviceId"] = outcome.device_id;
            return json_answer(200, std::move(o));
        }
        case Kind::RateLimited: return rate_limited(outcome.retry_after_ms);
        case Kind::Invalid: return json_error(400, "deviceName and clientUUID are required");
        case Kind::Pending: break;
    }

    // Runs after this function has returned, so it captures values and the shared receiver, no
    // references to locals or the request. A coroutine lambda reads its captures from the closure
    // object, which must therefore outlive the wait.
    return later([receiver, request_id = outcome.request_id,
                  expires_at = outcome.expires_at]() -> asio::awaitable<Response> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The operator finishes with whichever side completes first and cancels the other. Index 0
        // means the receiver ended, index 1 that the 60 seconds passed.
        auto result = co_await (receiver->recv() || sleep_for(kLongPoll));
        if (result.index() == 0) {
            // The receiver can also end without an outcome; control then drops to the "pending"
            // answer, as after a timeout.
            if (auto& message = std::get<0>(result)) co_return outcome_answer(*message, request_id);
        } else if (auto message = receiver->try_recv()) {
            // decided just as the wait ran out
            co_return outcome_answer(*message, request_id);
        }
        co_return pending_answer(request_id, expires_at);
    });
}

// Looks at the single pending slot, so an id that was replaced or cleared reads "unknown", just
// like one that never existed. That answer is a 200 as well; 400 is for a missing or empty
// requestId.
Response pairing_status(const AppState& state, const Request& request) {
    auto request_id = request_id_query(request);
    if (!request_id) return std::move(request_id.error());
    if (!*request_id || (*request_id)->empty()) return json_error(400, "requestId is required");
    const std::string& id = **request_id;
    json::Object o;
    {
        // pending refers into the shared state, so the guard must be held while it is read. The
        // block ends before the answer is serialized, which needs only the copies in o.
        auto guard = state.pairing->lock();
        const auto& pending = state.pairing->state_locked().core.pending_pairing_request;
        if (!pending || pending->request_id != id) {
            o["status"] = "unknown";
        } else {
            o["status"] = std::string(pairing::pending_status_name(pending->status));
            // The token is added for an approved request alone. This is how an app whose long poll
            // ran out before the approval still gets it.
            if (pending->status == PendingStatus::Approved) o["token"] = pending->issued_token.value_or("");
        }
    }
    return json_answer(200, std::move(o));
}

Response get_pending_request(const AppState& state) {
    auto pending = state.pairing->pending_request();
    json::Object o;
    // A request already decided may still be in the slot; it is not offered again, and the member
    // then holds a default json::Value.
    o["request"] = pending && pending->status == PendingStatus::Waiting ? pending_request_json(*pending) : json::Value();
    return json_answer(200, std::move(o));
}

// Serves both decisions. The caller's id goes into the change step as the approver, so the state
// can be checked against it at the moment of deciding: a device may have been removed since it was
// authenticated, and ApproverNotPaired answers 403.
Response decide(const AppState& state, const Request& request, const pairing::PairedDevice& caller, bool approve) {
    auto request_id = given_string(body_object(request.body), "requestId");
    if (!request_id) return json_error(400, "requestId is required");
    const std::string& approver = caller.device_id;
    if (approve) {
        auto device_id = state.pairing->change([&](PairingState& s, std::int64_t now) {
            return pairing::approve_request(s, *request_id, approver, now);
        });
        if (!device_id) return decision_error_response(device_id.error(), "approve");
        json::Object o;
        o["status"] = "approved";
        o["deviceId"] = *device_id;
        return json_answer(200, std::move(o));
    }
    auto denied = state.pairing->change([&](PairingState& s, std::int64_t now) {
        return pairing::deny_request(s, *request_id, approver, now);
    });
    if (!denied) return decision_error_response(denied.error(), "deny");
    json::Object o;
    o["status"] = "denied";
    return json_answer(200, std::move(o));
}

}  // namespace

// Turns text that does not parse, and JSON that is not an object, such as "[1]", into an empty
// object. Callers can then look up members without a separate parse error, and a missing required
// member leads to their own 400.
json::Value body_object(std::string_view body) {
    auto parsed = json::parse(body);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return json::Value(json::Object{});
}

Response pairing_outcome_response(int status, std::string_view name, std::string_view request_id) {
    json::Object o;
    o["status"] = name;
    o["requestId"] = request_id;
    return json_answer(status, std::move(o));
}

// The verb goes into the text of the 409 only. Invalid and RateLimited have no answer of their own
// here and leave the switch for the 500.
Response decision_error_response(const pairing::DecisionError& error, std::string_view verb) {
    using Kind = pairing::DecisionError::Kind;
    switch (error.kind) {
        case Kind::WrongStatus:
            return json_error(409, "cannot " + std::string(verb) + " request in status " +
                                       std::string(pairing::pending_status_name(error.status)));
        case Kind::ApproverNotPaired: return json_error(403, "approver not paired");
        case Kind::NoMatchingPendingRequest: return json_error(404, "no matching pending request");
        case Kind::Invalid:
        case Kind::RateLimited: break;
    }
    return json_error(500, "internal error");
}

// The keys are in snake_case, as in device_json, unlike the camelCase of the other answers here;
// apps read them by these exact names.
json::Value pending_request_json(const pairing::PendingRequest& request) {
    json::Object o;
    o["request_id"] = request.request_id;
    o["device_name"] = request.device_name;
    o["fingerprint"] = request.fingerprint;
    o["created_at"] = request.created_at;
    o["expires_at"] = request.expires_at;
    return json::Value(std::move(o));
}

// Routes without an Access argument are open to callers with no token, so they are wrapped in a
// host guard; the others hand their handler the authenticated device. The lambdas hold their own
// copy of state, so they do not depend on the caller's reference.
Router pairing_flow_routes(const AppState& state) {
    Router router(paired_device_authenticator(state));
    router.get("/info", for_own_host(state, [state](Request&) { return get_pair_info(state); }));
    // Registered through route because it needs its own body policy. The text given to
    // no_body_policy is just the name shown in the log, so it has to be kept in step with the path
    // by hand.
    router.route("/window/open", "POST",
                 for_local_programs(state, [state](Request& r) { return open_window_handler(state, r); }),
                 no_body_policy("POST /api/pair/window/open"));
    router.post("/request", for_own_host(state, [state](Request& r) { return request_pairing(state, r); }));
    router.get("/status", for_own_host(state, [state](Request& r) { return pairing_status(state, r); }));
    router.get("/pending", Access::paired_device,
               [state](Request&, const pairing::PairedDevice&) { return get_pending_request(state); });
    router.post("/approve", Access::paired_device,
                [state](Request& r, const pairing::PairedDevice& caller) { return decide(state, r, caller, true); });
    router.post("/deny", Access::paired_device,
                [state](Request& r, const pairing::PairedDevice& caller) { return decide(state, r, caller, false); });
    return router;
}

}  // namespace tessaline::http
