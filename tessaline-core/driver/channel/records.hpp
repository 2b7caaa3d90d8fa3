#pragma once
// Reading what the machine driver reports: the protocol messages it writes on
// its standard output, its first snapshot, and the data of its machine events.
// One set of rules for all: unknown members skipped, optional null is absent,
// type faults met while the members are examined, missing members named after
// them, and a record may come as an array of its members.

#include "state/driver_channel.hpp"
#include "state/machine_event.hpp"

#include <tessaline/json/record.hpp>
#include <tessaline/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tessaline {

// A decode fault: the one text of the step that failed.
template <typename T>
using Decoded = std::expected<T, std::string>;

// ---------------------------------------------------------------- inbound messages

namespace inbound {
struct Hello {
    std::uint32_t protocol = 0;
    std::string driver;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Refused {
    std::uint32_t protocol = 0;
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Event {
    std::string event;
    json::Value data;  // null when absent
    friend bool operator==(const Event&, const Event&) = default;
};
struct Response {
    std::uint64_t id = 0;
    json::Value result;                // null when absent
    std::optional<RemoteError> error;  // present: the request failed
    friend bool operator==(const Response&, const Response&) = default;
};
}  // namespace inbound

// One message the driver writes.
using Inbound = std::variant<inbound::Hello, inbound::Refused, inbound::Event, inbound::Response>;

// The JSON text of one protocol line (the bytes after 0x1E): the message, or
// the fault with its place, "{} at line {} column {}".
Decoded<Inbound> decode_driver_inbound(std::string_view text);
// A response's "error" from a parsed value.
Decoded<RemoteError> decode_remote_error(const json::Value& value);

// ---------------------------------------------------------------- snapshot and events

Decoded<Snapshot> decode_driver_snapshot(const json::Value& data);
Decoded<SenderStatus> decode_sender_status(const json::Value& value);

// The driver event names, in kind order: the name at index i makes the kind
// of index i of MachineEvent.
inline constexpr std::array<std::string_view, kDriverEventKinds> kDriverEventNames = {
    "port.opened",      "port.closed",        "controller.state", "controller.settings",
    "controller.capabilities", "workflow.state", "sender.status", "controller.alarm",
    "controller.error", "job.progress",       "job.paused",       "job.completed",
    "job.pieceCompleted", "job.stopped",      "job.alarm",        "machine.settings",
};

// The data of the event of one kind (0 to 15).
Decoded<MachineEvent> decode_event_data(std::size_t kind, const json::Value& data);
// The event of a driver event name, matched exactly; a name outside the table
// ("snapshot" included) is an "unknown variant" fault.
Decoded<MachineEvent> decode_machine_event(std::string_view name, const json::Value& data);

// ---------------------------------------------------------------- JSON descriptions

inline auto json_enum(json::tag<WorkflowRunState>) {
    return json::Enumeration<WorkflowRunState>{
        {"idle", WorkflowRunState::Idle}, {"running", WorkflowRunState::Running}, {"paused", WorkflowRunState::Paused}};
}
inline auto json_enum(json::tag<JobPhase>) {
    return json::Enumeration<JobPhase>{{"running", JobPhase::Running}, {"paused", JobPhase::Paused}};
}

inline auto json_record(json::tag<RemoteError>) {
    return json::Record<RemoteError>("RemoteError")
        .field("code", &RemoteError::code)
        .field("message", &RemoteError::message, json::defaulted);
}

inline auto json_record(json::tag<SenderStatus>) {
    using S = SenderStatus;
    return json::Record<S>("SenderStatus")
        .field("name", &S::name, json::omit_empty)
        .field("hold", &S::hold, json::defaulted)
        .field("holdReason", &S::hold_reason, json::omit_empty)
        .field("total", &S::total, json::defaulted)
        .field("sent", &S::sent, json::defaulted)
        .field("received", &S::received, json::defaulted)
        .field("startTime", &S::start_time, json::omit_empty)
        .field("finishTime", &S::finish_time, json::omit_empty)
        .field("elapsedTime", &S::elapsed_time, json::omit_empty)
        .field("remainingTime", &S::remaining_time, json::omit_empty);
}

inline auto json_record(json::tag<JobProgress>) {
    using J = JobProgress;
    return json::Record<J>("JobProgress")
        .field("port", &J::port)
        .field("phase", &J::phase)
        .field("received", &J::received, json::defaulted)
        .field("total", &J::total, json::defaulted)
        .field("elapsedTime", &J::elapsed_time, json::omit_empty)
        .field("remainingTime", &J::remaining_time, json::omit_empty)
        .field("progress", &J::progress, json::omit_empty)
        .field("piece", &J::piece, json::omit_empty)
        .field("pieceCount", &J::piece_count, json::omit_empty)
        .field("holdReason", &J::hold_reason, json::omit_empty)
        .field("tool", &J::tool, json::omit_empty);
}

inline auto json_record(json::tag<PortSnapshot>) {
    using P = PortSnapshot;
    return json::Record<P>("PortSnapshot")
        .field("port", &P::port)
        .field("controllerType", &P::controller_type)
        .field("open", &P::open)
        .field("ready", &P::ready, json::defaulted)
        .field("workflowState", &P::workflow_state)
        .field("controllerState", &P::controller_state, json::defaulted)
        .field("controllerSettings", &P::controller_settings, json::defaulted)
        .field("capabilities", &P::capabilities, json::omit_empty)
        .field("sender", &P::sender, json::omit_empty);
}

inline auto json_record(json::tag<Snapshot>) {
    return json::Record<Snapshot>("Snapshot")
        .field("jobActive", &Snapshot::job_active)
        .field("machineIdle", &Snapshot::machine_idle)
        .field("lastManualActivityAt", &Snapshot::last_manual_activity_at, json::omit_empty)
        .field("ports", &Snapshot::ports);
}

namespace machine_event {
// A kind's data is always an object, never the array form.
template <class K>
json::Record<K> kind(std::string name) {
    return std::move(json::Record<K>("variant MachineEvent::" + std::move(name)).no_array_form());
}

inline auto json_record(json::tag<PortOpened>) {
    return kind<PortOpened>("PortOpened")
        .field("port", &PortOpened::port)
        .field("controllerType", &PortOpened::controller_type)
        .field("baudrate", &PortOpened::baudrate);
}
inline auto json_record(json::tag<PortClosed>) { return kind<PortClosed>("PortClosed").field("port", &PortClosed::port); }
inline auto json_record(json::tag<ControllerState>) {
    return kind<ControllerState>("ControllerState")
        .field("port", &ControllerState::port)
        .field("controllerType", &ControllerState::controller_type)
        .field("state", &ControllerState::state);
}
inline auto json_record(json::tag<ControllerSettings>) {
    return kind<ControllerSettings>("ControllerSettings")
        .field("port", &ControllerSettings::port)
        .field("controllerType", &ControllerSettings::controller_type)
        .field("settings", &ControllerSettings::settings);
}
inline auto json_record(json::tag<ControllerCapabilities>) {
    return kind<ControllerCapabilities>("ControllerCapabilities")
        .field("port", &ControllerCapabilities::port)
        .field("capabilities", &ControllerCapabilities::capabilities);
}
inline auto json_record(json::tag<WorkflowState>) {
    return kind<WorkflowState>("WorkflowState").field("port", &WorkflowState::port).field("state", &WorkflowState::state);
}
inline auto json_record(json::tag<SenderStatus>) {
    return kind<SenderStatus>("SenderStatus").field("port", &SenderStatus::port).field("status", &SenderStatus::status);
}
inline auto json_record(json::tag<Alarm>) {
    return kind<Alarm>("Alarm")
        .field("port", &Alarm::port)
        .field("code", &Alarm::code)
        .field("message", &Alarm::message)
        .field("type", &Alarm::type);
}
inline auto json_record(json::tag<Error>) {
    return kind<Error>("Error")
        .field("port", &Error::port)
        .field("code", &Error::code)
        .field("message", &Error::message)
        .field("type", &Error::type);
}
inline auto json_record(json::tag<JobPaused>) {
    return kind<JobPaused>("JobPaused")
        .field("port", &JobPaused::port)
        .field("reason", &JobPaused::reason)
        .field("message", &JobPaused::message);
}
inline auto json_record(json::tag<JobCompleted>) {
    return kind<JobCompleted>("JobCompleted").field("port", &JobCompleted::port).field("name", &JobCompleted::name);
}
inline auto json_record(json::tag<PieceCompleted>) {
    return kind<PieceCompleted>("PieceCompleted")
        .field("port", &PieceCompleted::port)
        .field("piece", &PieceCompleted::piece)
        .field("pieceCount", &PieceCompleted::piece_count);
}
inline auto json_record(json::tag<JobStopped>) { return kind<JobStopped>("JobStopped").field("port", &JobStopped::port); }
inline auto json_record(json::tag<JobAlarm>) {
    return kind<JobAlarm>("JobAlarm")
        .field("port", &JobAlarm::port)
        .field("code", &JobAlarm::code)
        .field("message", &JobAlarm::message);
}
inline auto json_record(json::tag<MachineSettings>) {
    return kind<MachineSettings>("MachineSettings")
        .field("key", &MachineSettings::key)
        .field("value", &MachineSettings::value);
}

}  // namespace machine_event

namespace inbound {
inline auto json_record(json::tag<Hello>) {
    return json::Record<Hello>("variant Inbound::Hello")
        .field("protocol", &Hello::protocol)
        .field("driver", &Hello::driver, json::defaulted);
}
inline auto json_record(json::tag<Refused>) {
    return json::Record<Refused>("variant Inbound::Refused")
        .field("protocol", &Refused::protocol)
        .field("reason", &Refused::reason, json::defaulted);
}
inline auto json_record(json::tag<Event>) {
    return json::Record<Event>("variant Inbound::Event")
        .field("event", &Event::event)
        .field("data", &Event::data, json::defaulted);
}
inline auto json_record(json::tag<Response>) {
    return json::Record<Response>("variant Inbound::Response")
        .field("id", &Response::id)
        .field("result", &Response::result, json::defaulted)
        .field("error", &Response::error);
}
// (here, where argument-dependent lookup of the variant finds it)
inline auto json_variant(json::tag<std::variant<Hello, Refused, Event, Response>>) {
    return json::Tagged<std::variant<Hello, Refused, Event, Response>>("Inbound", "type")
        .alternative<Hello>("hello")
        .alternative<Refused>("refused")
        .alternative<Event>("event")
        .alternative<Response>("response");
}
}  // namespace inbound

}  // namespace tessaline
