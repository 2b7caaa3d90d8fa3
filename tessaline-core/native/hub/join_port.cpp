// An app that joins the open port is brought up to date before it hears of
// any change: the port's whole state, to that socket alone, in one fixed
// order, as the same events the port's apps receive later.

#include "native/hub/hub.hpp"

#include "machine/autolevel/probe_report.hpp"
#include "native/hub/controller_view.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "native/json/controller_json.hpp"
#include "native/json/machine_settings_json.hpp"
#include "native/json/run_status_json.hpp"

#include <cnc/controller/controller_settings.hpp>

namespace tessaline::hub {

namespace {

// An object with this single member. Callers can extend it: join_port adds "version" beside "job"
// or "id".
json::Value named(std::string_view event_payload_name, json::Value value) {
    json::Object object;
    object.insert_or_assign(std::string(event_payload_name), std::move(value));
    return json::Value(std::move(object));
}

// The settings events as the cache holds them, or built from the snapshot
// when no settings report came since the port opened.
SettingsCache settings_payloads(const Hub& hub, const machine::ControllerSnapshot& snapshot) {
    // The cache is copied, so join_port can move both members out of the result while the hub
    // keeps its own.
    if (hub.port_events.settings_cache) return *hub.port_events.settings_cache;
    return SettingsCache{
        native::controller_settings_json(machine_state_of(snapshot)),
        native::capabilities_json(
            cc::derive_capabilities(snapshot.settings, cc::kGrblSettingKeys, cc::destructive_commands())),
    };
}

}  // namespace

// The family number is an index into kFamilies, so the order of the names matters: 1 gives
// "grblHAL". A number past the last name gives nullopt, and join_port then sends no
// "controller:firmware" at all. A known family without a version still gives an object, with a
// null "version".
std::optional<json::Value> firmware_json(const cc::FirmwareIdentity& identity) {
    static constexpr std::string_view kFamilies[] = {"Grbl", "grblHAL", "FluidNC"};
    if (identity.family >= std::size(kFamilies)) return std::nullopt;
    json::Object firmware;
    firmware.insert_or_assign("family", json::Value(kFamilies[identity.family]));
    firmware.insert_or_assign("version", identity.version ? json::Value(*identity.version) : json::Value());
    return json::Value(std::move(firmware));
}

// Both parameters are bools, homing first, so a call with the two swapped still compiles.
json::Value homing_state_json(bool homing, bool homed) {
    json::Object state;
    state.insert_or_assign("homed", json::Value(homed));
    state.insert_or_assign("homing", json::Value(homing));
    return json::Value(std::move(state));
}

// Takes the work zero the machine reports now: the first word of the "wcs" parser group and the
// offset from the status. Either may be absent, and work_zero_record is then given nullopt or an
// empty array.
job::ProbedWith work_zero_from_json(const machine::ControllerSnapshot& snapshot) {
    std::optional<std::string_view> wcs;
    for (const auto& group : snapshot.parser_state.groups) {
        // A "wcs" group without words is passed over, since front() needs at least one.
        if (group.name == "wcs" && !group.words.empty()) {
            wcs = group.words.front();
            break;
        }
    }
    json::Array offset;
    // An unreported offset leaves the array empty and is not filled with zeros, which would read
    // as a known offset of zero.
    if (snapshot.status.work_offset) {
        for (const auto& value : *snapshot.status.work_offset) offset.emplace_back(value);
    }
    return work_zero_record(wcs, offset);
}

// Turns a record into the one app event of its kind. The switch has no default, so a kind added
// without a case here would be dropped silently.
void emit_autolevel_event(Hub& hub, Recipients recipients, const machine::AutolevelEvent& record) {
    using Kind = machine::AutolevelEvent::Kind;
    switch (record.kind) {
    case Kind::Update:
        queue_emit(hub, std::move(recipients), "autolevel:update", json::Array{record.payload});
        return;
    case Kind::Complete: queue_emit(hub, std::move(recipients), "autolevel:complete", json::Array{}); return;
    case Kind::Map: queue_emit(hub, std::move(recipients), "autolevel:map", json::Array{record.payload}); return;
    case Kind::Error: {
        json::Object error;
        error.insert_or_assign("message", json::Value(record.message));
        // Without a reason the member is left out, not sent as null.
        if (record.reason) error.insert_or_assign("reason", json::Value(*record.reason));
        queue_emit(hub, std::move(recipients), "autolevel:error", json::Array{json::Value(std::move(error))});
        return;
    }
    }
}

// The payload of "sender:status", built in layers: the sender's own status, then the estimate's
// members, then "job" when there is piece progress to tell. Joining apps and apply_estimate both
// use it, so the event has the same shape either way. Without a loaded program the context is an
// empty object.
json::Value sender_status_with_job_json(const Hub& hub, const cc::SenderSnapshot& sender) {
    auto status = native::sender_status_json(
        sender, hub.loaded_program ? hub.loaded_program->context : json::Value(json::Object{}));
    estimate_members_json(hub.run_estimate, status);
    if (status.is_object()) {
        if (auto pieces = piece_progress_json(hub)) status.as_object().insert_or_assign("job", std::move(*pieces));
    }
    return status;
}

// The socket is added to the recipients even when no port is open; it just gets no state then.
// Calling this again for a joined socket sends the whole state again, which is what a repeated
// open of the same port does.
void join_port(Hub& hub, std::string_view socket_id) {
    hub.recipients.emplace(socket_id);
    if (!hub.open_port) return;
    // One snapshot feeds the events below, so the controller state, workflow and homing they show
    // belong to the same moment.
    const auto snapshot = read_controller_snapshot(hub);
    const auto& port = hub.open_port->port;
    const auto to_socket = [&](std::string event, json::Array args) {
        queue_emit_to_socket(hub, socket_id, std::move(event), std::move(args));
    };

    json::Object opened;
    opened.insert_or_assign("baudrate", json::Value(hub.open_port->options.baudrate));
    opened.insert_or_assign("controllerType", json::Value("Grbl"));
    opened.insert_or_assign("inuse", json::Value(true));
    opened.insert_or_assign("port", json::Value(port));
    to_socket("serialport:open", json::Array{json::Value(std::move(opened))});

    auto settings = settings_payloads(hub, snapshot);
    to_socket("controller:settings", json::Array{json::Value("Grbl"), std::move(settings.settings)});
    to_socket("controller:capabilities", json::Array{std::move(settings.capabilities)});

    if (auto firmware = firmware_json(hub.port_events.firmware_identity)) {
        to_socket("controller:firmware", json::Array{std::move(*firmware)});
    }
    to_socket("controller:state",
              json::Array{json::Value("Grbl"), native::controller_state_json(snapshot.status, snapshot.parser_state)});
    to_socket("feeder:status", json::Array{native::feeder_status_json(snapshot.feeder)});
    to_socket("sender:status", json::Array{sender_status_with_job_json(hub, snapshot.sender)});

    // A loaded job counts only if it belongs to this port. With a job of another port, or none,
    // the app is told "job:unloaded" with a null id, so it drops any job it still shows.
    if (hub.loaded_job && hub.loaded_job->job.port == port) {
        auto changed = named("job", job_document_json(*hub.loaded_job));
        changed.as_object().insert_or_assign("version", json::Value(1));
        to_socket("job:changed", json::Array{std::move(changed)});
    } else {
        auto unloaded = named("id", json::Value());
        unloaded.as_object().insert_or_assign("version", json::Value(1));
        to_socket("job:unloaded", json::Array{std::move(unloaded)});
    }

    to_socket("workflow:state", json::Array{json::Value(cc::workflow_state_name(snapshot.workflow))});
    to_socket("singleblock:state", json::Array{json::Value(hub.port_events.single_block)});
    to_socket("homing:state", json::Array{homing_state_json(snapshot.homing, snapshot.homed)});

    // Without probed positions no autolevel event is sent. Otherwise the current status goes
    // through the shared emitter, with a recipient list that holds this socket alone.
    if (!hub.autolevel.state.probed_positions.empty()) {
        emit_autolevel_event(hub, std::vector<std::string>{std::string(socket_id)},
                             machine::autolevel_status(hub.autolevel.state, work_zero_from_json(snapshot)));
    }
}

}  // namespace tessaline::hub
