#pragma once
// The records the hub keeps and queues: who asked for a controller request
// (CommandOrigin), one app event waiting in the outbox (HubEmit), requests
// whose answer comes later from the controller, the intent log, the open port
// and the open in progress, the program the controller holds and the
// bookkeeping of its run-time estimate.

#include "machine/config/machine_config.hpp"
#include "machine/native/machine_link.hpp"
#include "native/service/message_parts.hpp"
#include "job/program_store.hpp"
#include "native/hub/run_estimate.hpp"

#include <tessaline/job/analysis.hpp>
#include <tessaline/job/program_scan.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline::hub {

using native::Acknowledgement;
using native::AppSocket;

// What travels with controller commands: the command's name, the requests
// whose acknowledgements wait in the hub's `pending_answers`, and the socket
// that sent it. The I/O thread hands it back untouched when it refuses the
// commands late.
struct CommandOrigin {
    std::string label;
    std::vector<std::uint64_t> request_ids;
    std::optional<std::string> socket_id;
    friend bool operator==(const CommandOrigin&, const CommandOrigin&) = default;
};

// Every socket connected when the outbox is delivered.
struct EveryConnectedSocket {
    friend bool operator==(const EveryConnectedSocket&, const EveryConnectedSocket&) = default;
};
// Either every connected socket, or these socket ids in this order.
using Recipients = std::variant<EveryConnectedSocket, std::vector<std::string>>;

// One app event waiting in the outbox.
struct HubEmit {
    std::string event;
    json::Array args;
    Recipients recipients;
    friend bool operator==(const HubEmit&, const HubEmit&) = default;
};

// How a request answered later by the controller is answered.
enum class AnswerShape : std::uint8_t {
    Plain,             // [error text or null]
    WithSenderStatus,  // [error text or null, sender status]
    WithProbeResult,   // [error text or null, probe result]
    StartFrom,         // the start line of a "job:startFrom": [error text] or, once started, [null]
};

struct PendingAck {
    AnswerShape shape = AnswerShape::Plain;
    Acknowledgement ack;  // never empty: a no-op when the app gave none
    std::vector<std::string> start_preamble{};  // StartFrom: the preamble the run records
};

// What a program load is for, and what to do once the controller has it.
struct LoadOptions {
    enum class Then : std::uint8_t {
        Nothing,   // a plain load: nothing is answered
        MakeJob,   // "job:create": the loaded program becomes the loaded job
        StartRun,  // a start: the run begins once loaded
    };
    Then then = Then::Nothing;
    std::string name;     // what the controller calls the program (a job's: the job's name)
    Acknowledgement ack{};  // empty for a plain load
    // MakeJob: the source program's analysis with its estimate and line count,
    // and the device that asked.
    std::shared_ptr<const job::ProgramScan> analysis{};
    std::optional<native::RequestingDevice> device{};
    job::Recipe recipe{};
    // StartRun: the start's answer value, kept for the acknowledgement.
    json::Value answer{};
};

// A program load sent to the controller and not yet answered.
struct ProgramLoad {
    LoadOptions options;
    json::Value context;  // the context as the app gave it
    job::ProgramHandle program;
    std::uint64_t request_id = 0;
};

// One app intent of the bounded intent log; `refusal` is none when accepted.
struct Intent {
    std::int64_t at = 0;  // Unix ms
    std::string device_id;
    std::string device_name;
    std::string command;
    std::optional<std::string> refusal;
    friend bool operator==(const Intent&, const Intent&) = default;
};
inline constexpr std::size_t kIntentLogCapacity = 500;

// The open port.
struct OpenedPort {
    std::string port;  // the name as the app gave it
    machine::PortOpenOptions options;
    std::vector<Acknowledgement> close_waiters;  // answered with null once the port has closed
    std::unique_ptr<machine::MachineLink> link;
    std::shared_ptr<machine::SharedControllerSnapshot> snapshot;
    std::uint64_t link_id = 0;
    bool close_asked = false;  // cleared at open
};

// One app, or the reconnection, waiting for an open.
struct OpenWaiter {
    std::optional<AppSocket> socket;
    Acknowledgement ack;
};

// An open to start on the blocking pool: what `hub_open_port` returns and
// what `open_to_start` holds after a port end with a reopen waiting.
struct OpenRequest {
    std::string port;
    machine::PortOpenOptions options;
    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// The open running on the blocking pool.
struct PendingOpen {
    std::string port;
    machine::PortOpenOptions options;
    std::vector<OpenWaiter> waiters;
};

// A reopen of the open port at another baud rate, waiting for its close.
struct PendingReopen {
    std::string port;
    std::optional<AppSocket> socket;
    Acknowledgement ack;
    machine::PortOpenOptions options;
};

// The program that the controller's sender holds.
struct LoadedProgram {
    std::string name;
    json::Value context;
    job::ProgramHandle program;
};

// What the service turns into estimate work on the blocking pool; the answer
// comes back as EstimateReady with `generation` as its request number.
struct EstimateRequest {
    std::uint64_t generation = 0;
    job::ProgramHandle program;
    std::shared_ptr<const job::ProgramScan> analysis;  // none when only the program is known
    PlannerSettings settings;
};

// The run-time estimate of the loaded program.
struct RunEstimate {
    std::optional<LiveEstimate> live;
    std::shared_ptr<const job::Estimate> estimate;     // none until computed
    std::optional<job::ProgramHandle> program;         // the program estimated; none when nothing is loaded
    std::shared_ptr<const job::ProgramScan> analysis;  // the analysis the estimate is made from, when known
    std::optional<PlannerSettings> settings;           // the planner settings in force, once stored
    std::uint64_t generation = 0;                      // increased whenever the estimate goes stale
    std::optional<EstimateRequest> pending;
    std::optional<LineTracking> tracking;  // reset while no job runs
    std::optional<std::string> tracked_program;  // the sender's program the tracking follows
};

// Why the current run ends, when the host decided it before the controller.
struct PendingEndReason {
    bool machine_lost = false;  // the host's flag, passed through unchanged
    std::string reason;         // "suspended"
    friend bool operator==(const PendingEndReason&, const PendingEndReason&) = default;
};

}  // namespace tessaline::hub
