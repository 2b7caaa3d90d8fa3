#pragma once
// The machine events of both modes and the machine-state records the driver
// reports. The driver session and the native hub write them on the machine
// event bus; the job-events task reads them. Plain values: each event owns its
// texts and JSON values.
//
// The first sixteen kinds are those that driver events name, in the order of
// their names' lookup (the kind index); the kinds after `MachineSettings` are
// written by the driver channel itself and produce no job event. New kinds go
// at the end.

#include <tessaline/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline {

// A port's workflow: "idle", "running", "paused".
enum class WorkflowRunState : std::uint8_t { Idle, Running, Paused };
// A job's phase: "running", "paused".
enum class JobPhase : std::uint8_t { Running, Paused };

// A port's program sender as the driver reports it.
struct SenderStatus {
    std::optional<std::string> name;
    bool hold = false;
    std::optional<json::Value> hold_reason;  // any JSON value
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> start_time;
    std::optional<std::uint64_t> finish_time;
    std::optional<double> elapsed_time;
    std::optional<double> remaining_time;
    friend bool operator==(const SenderStatus&, const SenderStatus&) = default;
};

// A running job's progress.
struct JobProgress {
    std::string port;
    JobPhase phase = JobPhase::Running;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::optional<double> elapsed_time;
    std::optional<double> remaining_time;  // milliseconds still to run
    std::optional<double> progress;        // the fraction done, 0 to 1
    std::optional<std::uint32_t> piece;
    std::optional<std::uint32_t> piece_count;
    std::optional<std::string> hold_reason;
    std::optional<std::string> tool;  // "laser" for a laser
    friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// One port in the driver's snapshot.
struct PortSnapshot {
    std::string port;
    std::string controller_type;
    bool open = false;
    bool ready = false;
    WorkflowRunState workflow_state = WorkflowRunState::Idle;
    json::Value controller_state;     // null when absent
    json::Value controller_settings;  // null when absent
    std::optional<json::Value> capabilities;
    std::optional<SenderStatus> sender;
    friend bool operator==(const PortSnapshot&, const PortSnapshot&) = default;
};

// The whole state of the driver's ports, sent once right after the handshake.
struct Snapshot {
    bool job_active = false;
    bool machine_idle = false;
    std::optional<std::string> last_manual_activity_at;  // as the driver wrote it
    std::vector<PortSnapshot> ports;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A program line the controller refused during a run: what the run's record,
// its end event and its notification name.
struct RefusedProgramLine {
    std::uint64_t line = 0;  // 1-based program line
    std::string text;
    std::optional<std::int64_t> code;
    std::string error;  // "error:20 (Unsupported or invalid g-code command)"
    friend bool operator==(const RefusedProgramLine&, const RefusedProgramLine&) = default;
};

// The refused lines of a run: how many, and the first of them.
struct RefusedLines {
    static constexpr std::size_t kKept = 10;
    std::uint64_t count = 0;
    std::vector<RefusedProgramLine> first;  // at most kKept
    friend bool operator==(const RefusedLines&, const RefusedLines&) = default;
};

namespace machine_event {

struct PortOpened {
    std::string port;
    std::string controller_type;
    std::optional<std::uint32_t> baudrate;
    friend bool operator==(const PortOpened&, const PortOpened&) = default;
};
struct PortClosed {
    std::string port;
    friend bool operator==(const PortClosed&, const PortClosed&) = default;
};
struct ControllerState {
    std::string port;
    std::string controller_type;
    json::Value state;
    friend bool operator==(const ControllerState&, const ControllerState&) = default;
};
struct ControllerSettings {
    std::string port;
    std::string controller_type;
    json::Value settings;
    friend bool operator==(const ControllerSettings&, const ControllerSettings&) = default;
};
struct ControllerCapabilities {
    std::string port;
    json::Value capabilities;
    friend bool operator==(const ControllerCapabilities&, const ControllerCapabilities&) = default;
};
struct WorkflowState {
    std::string port;
    WorkflowRunState state = WorkflowRunState::Idle;
    friend bool operator==(const WorkflowState&, const WorkflowState&) = default;
};
struct SenderStatus {
    std::string port;
    tessaline::SenderStatus status;
    friend bool operator==(const SenderStatus&, const SenderStatus&) = default;
};
struct Alarm {
    std::string port;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<std::string> type;
    friend bool operator==(const Alarm&, const Alarm&) = default;
};
struct Error {
    std::string port;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<std::string> type;
    friend bool operator==(const Error&, const Error&) = default;
};
struct JobProgress {
    tessaline::JobProgress progress;
    friend bool operator==(const JobProgress&, const JobProgress&) = default;
};
struct JobPaused {
    std::string port;
    std::string reason;
    std::optional<std::string> message;
    friend bool operator==(const JobPaused&, const JobPaused&) = default;
};
struct JobCompleted {
    std::string port;
    std::optional<std::string> name;
    RefusedLines refused{};
    friend bool operator==(const JobCompleted&, const JobCompleted&) = default;
};
struct PieceCompleted {
    std::string port;
    std::uint32_t piece = 0;
    std::uint32_t piece_count = 0;
    friend bool operator==(const PieceCompleted&, const PieceCompleted&) = default;
};
struct JobStopped {
    std::string port;
    friend bool operator==(const JobStopped&, const JobStopped&) = default;
};
struct JobAlarm {
    std::string port;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    friend bool operator==(const JobAlarm&, const JobAlarm&) = default;
};
struct MachineSettings {
    std::string key;
    json::Value value;
    friend bool operator==(const MachineSettings&, const MachineSettings&) = default;
};
// A driver session connected; its first snapshot.
struct DriverSnapshot {
    std::string driver;
    Snapshot snapshot;
    std::uint64_t session = 0;
    friend bool operator==(const DriverSnapshot&, const DriverSnapshot&) = default;
};
// A driver session that had connected has ended.
struct DriverGone {
    std::uint64_t session = 0;
    friend bool operator==(const DriverGone&, const DriverGone&) = default;
};

}  // namespace machine_event

using MachineEvent = std::variant<machine_event::PortOpened, machine_event::PortClosed, machine_event::ControllerState,
                                  machine_event::ControllerSettings, machine_event::ControllerCapabilities,
                                  machine_event::WorkflowState, machine_event::SenderStatus, machine_event::Alarm,
                                  machine_event::Error, machine_event::JobProgress, machine_event::JobPaused,
                                  machine_event::JobCompleted, machine_event::PieceCompleted, machine_event::JobStopped,
                                  machine_event::JobAlarm, machine_event::MachineSettings,
                                  machine_event::DriverSnapshot, machine_event::DriverGone>;

// How many kinds driver events name: the indexes 0 to 15 of `MachineEvent`.
inline constexpr std::size_t kDriverEventKinds = 16;

// Whether the event is one of the kinds driver events name (those that can
// make a job event); false for the driver channel's own kinds after them.
inline bool is_driver_event_kind(const MachineEvent& event) { return event.index() < kDriverEventKinds; }

}  // namespace tessaline
