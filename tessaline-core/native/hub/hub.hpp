#pragma once
// Words as the hub uses them:
//   program  G-code text kept in the program store under its SHA-256
//            (job/program_store.hpp): what a port runs.
//   job      what the apps work on: a source program and a recipe of
//            operations, saved in revisions (job/job_store.hpp); the hub
//            keeps the loaded one (LoadedJob).
//   product  the program a job's recipe makes of its source
//            (job/job_product.hpp): what a job start runs.
//   run      one run of a program on the machine, from its start to its end,
//            whether or not the program is a job's product: the hub keeps
//            the one in progress (ActiveRun), which ends as a FinishedRun.
//   record   what the history keeps of one ended run (history::RunRecord).
//
// The hub: everything the apps see of the machine in native mode. One record,
// owned by the machine service task, which hands it one ServiceMessage at a
// time; every operation below runs to completion on that task, so the record
// takes no lock. An operation never writes to a socket, a file or the port
// itself: it queues app events in `outbox`, heavy work in `work`, and sends
// controller commands over the open port's MachineLink. After each message
// the service delivers the outbox (native/socket/outbox_delivery.hpp), starts
// the work on the blocking pool and republishes the state summary.
//
// Parts of the record keep their state private behind what they offer:
//   outbox.hpp           the app events queued for delivery (Outbox)
//   port_session.hpp     the jog and laser owners (PortOwners), the answers
//                        the controller owes (PendingAnswers)
// The rest is edited by the operations below, grouped by the file that
// defines them:
//   hub.cpp              queueing events, answers, the link, the snapshot
//   port_lifecycle.cpp   open, opened, close, forget, raw writes
//   app_sockets.cpp      sockets coming and going, host suspension
//   hub_summary.cpp      the machine state summary
//   run_bookkeeping.cpp  the run in progress and the run-time estimate
//   run_watch.cpp        the run's progress lines and a stalled controller
//   app_command_gate.cpp the door of the apps' commands
//   app_commands.cpp     the commands themselves
//   gcode_macros.cpp     G-code and macros from the apps
//   controller_events.cpp  controller events to app events
//   machine_events.cpp   the machine events of a run
//   port_events.cpp      controller event messages and the port's end
//   join_port.cpp        the replay to an app that joins the port
//   jobs/                the job runner (jobs/job_runner.hpp)

#include "history/finished_run.hpp"
#include "history/history_store.hpp"
#include "history/run_progress.hpp"
#include "job/job_store.hpp"
#include "job/program_store.hpp"
#include "machine/autolevel/autolevel.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/native/command_gate.hpp"
#include "machine/native/machine_link.hpp"
#include "native/service/service_message.hpp"
#include "native/hub/hub_records.hpp"
#include "native/hub/jobs/job_runner.hpp"
#include "native/hub/jobs/loaded_job.hpp"
#include "native/hub/jobs/machine_trust.hpp"
#include "native/hub/outbox.hpp"
#include "native/hub/port_session.hpp"
#include "native/hub/run_estimate.hpp"
#include "native/hub/active_run.hpp"
#include "native/hub/run_watch.hpp"
#include "native/hub/work_lists.hpp"
#include "runtime/channel.hpp"
#include "state/app_state.hpp"
#include "time_text.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller.hpp>
#include <cnc/controller/dialect/grbl/firmware.hpp>
#include <cnc/controller/machine_command.hpp>
#include <cnc/controller/sender.hpp>
#include <tessaline/job/points.hpp>
#include <tessaline/json/value.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::socketio {
class SocketHandle;  // delivery is floor 5's; the hub only keeps the handles
}

namespace tessaline::hub {

namespace cc = cnc::controller;

// Opens one file of the watch folder by the name an app gave: the file from
// its first byte, or the error's text as the apps read it. The folder and its
// containment rules are the native endpoints'; the wiring hands this down.
using WatchFileReader =
    std::function<std::expected<std::unique_ptr<cnc::io::ByteReader>, std::string>(std::string_view name)>;

// The service handles, set once when the service builds the hub.
struct HubSetup {
    WallClock clock;  // Unix ms
    std::shared_ptr<machine::MachineConfigStore> config;
    std::shared_ptr<job::ProgramStore> programs;
    std::shared_ptr<history::HistoryStore> history;
    job::JobStore job_store;
    BroadcastSender<MachineEvent> machine_events;
    native::ServiceInbox inbox;
    json::Value protocol;   // the protocol descriptor that "startup" and the summary carry
    std::string host_name;  // the machine's name in run records
    WatchFileReader read_watch_file{};  // none: no watch folder is configured
    std::shared_ptr<history::RunProgressFile> run_progress{};  // none: a run's progress stays in memory
};

// The last "controller:settings" and "controller:capabilities" payloads,
// replayed to apps that join later.
struct SettingsCache {
    json::Value settings;
    json::Value capabilities;
};

// What the controller-event fan-out keeps per open port; reset whole when a
// port opens.
struct PortEventState {
    cc::FirmwareIdentity firmware_identity;
    bool build_info_requested = false;  // "$I" was sent once
    bool status_report_asked = false;   // an app wrote "?" itself
    bool parser_state_asked = false;    // an app wrote "$G" itself
    bool parser_state_seen = false;     // a parser state was read and its "ok" has not come
    cc::WorkflowState workflow = cc::WorkflowState::Idle;
    bool single_block = false;
    std::optional<SettingsCache> settings_cache;
};

struct Hub {
    explicit Hub(HubSetup setup);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // --- The open port and its apps.
    std::optional<OpenedPort> open_port;
    std::optional<PendingOpen> pending_open;
    std::optional<PendingReopen> pending_reopen;
    // The open that the service starts right after a port end with a reopen waiting.
    std::optional<OpenRequest> open_to_start;
    std::set<std::string, std::less<>> recipients;  // the sockets that joined the open port
    PortOwners owners;
    std::map<std::string, AppSocket, std::less<>> app_sockets;
    // Kept by the service as sockets come and go; read only by the delivery.
    std::map<std::string, std::shared_ptr<socketio::SocketHandle>, std::less<>> socket_handles;

    // --- Requests and answers.
    PendingAnswers pending_answers;
    std::deque<ProgramLoad> loads_in_flight;
    std::deque<Intent> intent_log;  // the latest kIntentLogCapacity

    // --- Activity.
    std::optional<std::int64_t> last_manual_activity_at;
    WallClock clock;

    // --- Outbox and queued work; both empty between two messages.
    Outbox outbox;
    WorkLists work;

    // --- Per-port event state, the loaded program and its estimate.
    PortEventState port_events;
    std::optional<LoadedProgram> loaded_program;
    RunEstimate run_estimate;
    machine::Autolevel autolevel;

    // --- Jobs and runs.
    std::optional<LoadedJob> loaded_job;
    std::vector<std::string> resume_preamble;  // of the loaded job's last start from a line
    std::optional<ActiveRun> run;
    RunWatch run_watch;  // what the log and the apps are told of the run as it goes
    std::optional<PieceTracker> piece_tracker;
    std::optional<PendingEndReason> pending_end_reason;
    // Whether the machine still stands where the last run left it.
    MachineTrust machine_trust;
    // The server is ending: a run it stops on the machine ends as one whose
    // machine went away, in the job and in the history, as when the port
    // closed under it.
    bool server_ending = false;
    std::vector<ResumePlanEntry> resume_plans;  // the plans answered for the loaded program, oldest first
    std::uint64_t program_generation = 0;   // increased whenever the loaded program changes
    // The program that generation and those plans are for: kept across the
    // end of a port, so that the same program loaded again when the port
    // comes back keeps the plans made for it.
    std::optional<std::string> planned_program;
    std::uint64_t job_changes = 0;          // increased whenever the loaded job is saved

    // --- Service handles, never replaced.
    std::shared_ptr<machine::MachineConfigStore> config;
    std::shared_ptr<job::ProgramStore> programs;
    std::shared_ptr<history::HistoryStore> history;
    job::JobStore job_store;
    BroadcastSender<MachineEvent> machine_events;
    native::ServiceInbox inbox;
    json::Value protocol;
    std::string host_name;
    WatchFileReader read_watch_file;
    std::shared_ptr<history::RunProgressFile> run_progress;
};

// ===========================================================================
// Outbox, answers, the link and the snapshot (hub.cpp)

// One event name with its arguments.
struct EventArgs {
    std::string event;
    json::Array args;
    friend bool operator==(const EventArgs&, const EventArgs&) = default;
};

void queue_emit(Hub& hub, Recipients recipients, std::string event, json::Array args);
void queue_emit_to_socket(Hub& hub, std::string_view socket_id, std::string event, json::Array args);
// To the sockets that joined the port now, in ascending order of id; a socket
// that joins later does not receive it.
void queue_emit_to_port(Hub& hub, std::string event, json::Array args);
std::vector<std::string> port_recipients(const Hub& hub);
// "serialport:read" with the text, to the port.
void emit_read_echo(Hub& hub, std::string_view text);
// The auto-levelling event of the record, to the port.
void emit_autolevel_event_to_port(Hub& hub, const machine::AutolevelEvent& record);

// Without a socket nothing happens; with one, DEBUG "{} from {} ({})" or WARN
// "refused {} from {} ({}): {}" and an entry in the intent log.
void record_intent(Hub& hub, const std::optional<AppSocket>& socket, std::string_view command,
                   std::optional<std::string_view> refusal);
// Refuses one app request: the intent, "command:rejected" {"command", "port",
// "reason"} to the sender alone, and the acknowledgement with the reason.
void reject_request(Hub& hub, const std::optional<AppSocket>& socket, std::string_view port,
                    std::string_view command, std::string_view reason, Acknowledgement ack);
// {"id", "revision"}.
json::Value job_reply(std::string_view id, std::uint64_t revision);

// What the hub sends over the link in one message. The I/O thread gates it
// again on the controller's own state: raw writes by their text, requests
// with a label by that name, the hub's own (no label) not at all.
struct HubRequest {
    std::vector<cc::ControllerCommand> commands;
    CommandOrigin origin;
    std::optional<std::string> raw_text;  // a raw write: the text as the app wrote it
};
// True when the open port's link took the request. Without an open port it
// is dropped silently; a link whose I/O thread is gone drops it with WARN
// "the controller of {} is gone".
bool send_over_link(Hub& hub, HubRequest request);
bool send_controller_commands(Hub& hub, const CommandOrigin& origin, std::vector<cc::ControllerCommand> commands);

// Builds the command that carries a request id.
using CommandBuilder = std::move_only_function<cc::ControllerCommand(std::uint64_t request_id)>;
// A request answered later by the controller: a fresh request id, the
// acknowledgement (a no-op when empty) in `pending_answers` under it, the id
// added to a copy of the origin. The entry stays only when the link took the
// request; otherwise it is taken back and the acknowledgement answered "The
// machine was disconnected." at once. The id, also when the request was not
// taken.
std::uint64_t send_awaiting_answer(Hub& hub, const CommandOrigin& origin, AnswerShape shape, Acknowledgement ack,
                                   CommandBuilder build);
// The machine-command form: `RunMachineCommand` replying to the id.
std::uint64_t send_awaiting_answer(Hub& hub, const CommandOrigin& origin, AnswerShape shape, Acknowledgement ack,
                                   cc::MachineCommand command);

// The stored program as the controller library's program source.
cc::ProgramSourceHandle program_source_handle(const job::ProgramHandle& program);
// Loads the program into the controller (and starts it right away when the
// options say so), registering the load in `loads_in_flight` only when the
// link took it; otherwise a waiting acknowledgement is answered "The machine
// was disconnected." at once. True when the link took it.
bool load_program(Hub& hub, const CommandOrigin& origin, job::ProgramHandle program, json::Value context,
                  LoadOptions options);

// A copy of the open port's snapshot, or of a fresh controller's (idle, no
// program, no job) when no port is open.
machine::ControllerSnapshot read_controller_snapshot(const Hub& hub);
// The default snapshot: what a controller built with default options reads as.
machine::ControllerSnapshot idle_controller_snapshot();
// The snapshot says a program is running or paused.
bool job_in_progress(const machine::ControllerSnapshot& snapshot);

// The texts every request left waiting at a port's end is answered with.
inline constexpr std::string_view kMachineDisconnected = "The machine was disconnected.";

// ===========================================================================
// The port's life (port_lifecycle.cpp)

// An open to start on the blocking pool, or none.
std::optional<OpenRequest> hub_open_port(Hub& hub, native::message::OpenPort message);
void hub_on_port_opened(Hub& hub, std::string port, machine::PortOpenOptions options, machine::OpenOutcome outcome);
void hub_close_port(Hub& hub, native::message::ClosePort message);
void hub_forget_machine(Hub& hub, native::message::ForgetMachine message);
void hub_write(Hub& hub, native::message::Write message);
// "serialport:close" and "serialport:change", both {"inuse": false, "port"}.
std::array<EventArgs, 2> port_close_events(std::string_view port);
// One character from U+0080 to U+00FF becomes that byte; any other text its
// UTF-8 bytes.
std::vector<std::uint8_t> text_to_port_bytes(std::string_view text);
using machine::is_realtime_command;

// ===========================================================================
// App sockets and host suspension (app_sockets.cpp)

void hub_on_socket_connected(Hub& hub, AppSocket socket);
void hub_on_socket_gone(Hub& hub, std::string_view socket_id);
// While a job is in progress nothing is released.
ReleasedOwners release_owners(Hub& hub, std::string_view socket_id, bool job_in_progress);
// "startup"'s one argument.
json::Value startup_payload(const json::Value& protocol);
bool hub_suspend_query(Hub& hub);
void hub_on_host_suspended(Hub& hub, bool machine_lost);
// The server ends and brings the machine to a stop first (the I/O thread
// holds it and resets it): the run that stop ends is recorded as the lost
// machine's.
void hub_on_server_ending(Hub& hub);

// ===========================================================================
// The machine state summary (hub_summary.cpp)

json::Value hub_state_summary(const Hub& hub);

// ===========================================================================
// The run in progress and the run-time estimate (run_bookkeeping.cpp)

// A newly loaded program: adopts a ready estimate made with equal settings
// (true: the estimate changed), else asks for one.
bool restart_run_estimate(RunEstimate& estimate, job::ProgramHandle program,
                          std::shared_ptr<const job::ProgramScan> analysis, const PlannerSettings& settings,
                          std::shared_ptr<const job::Estimate> ready);
void update_planner_settings(RunEstimate& estimate, const PlannerSettings& settings);
void update_live_estimate(RunEstimate& estimate, const cc::SenderSnapshot& sender,
                          const machine::ControllerSnapshot& snapshot, std::int64_t now);
// No program: no estimate, no live values, a new generation.
void reset_run_estimate(RunEstimate& estimate);
// The estimate members of the loaded program into a "sender:status" object.
void estimate_members_json(const RunEstimate& estimate, json::Value& target);
// An estimate came back: adopted only when it answers the current
// generation of a loaded program; then "sender:status" goes to the port.
void apply_estimate(Hub& hub, std::uint64_t request, std::optional<job::Estimate> estimate);
// The run ends: its history entry is queued in `work.finished_runs`.
void finish_run(Hub& hub, bool disconnected);
// A sample of the running program; the run's progress is handed to be saved
// when its interval (history/run_progress.hpp) has passed since the last.
void record_run_step(Hub& hub, const machine::ControllerSnapshot& snapshot);
// The run as it stands goes to `work.run_progress`, whatever the interval.
void save_run_progress(Hub& hub, const machine::ControllerSnapshot& snapshot);
// The workflow became running: a paused run goes on, or a new run of the
// loaded program starts, a job's product or not.
void start_program_run(Hub& hub);
// The machine numbers of every estimate, from the snapshot and the open port.
PlannerSettings hub_planner_settings(const Hub& hub, const machine::ControllerSnapshot& snapshot);

// ===========================================================================
// The door of the apps' commands (app_command_gate.cpp)

void hub_command(Hub& hub, native::message::Command message);
// A port is open under exactly this name; else ERROR "{}: serial port \"{}\"
// not accessible".
bool check_open_port(const Hub& hub, std::string_view port, std::string_view command);
void note_owners(Hub& hub, std::string_view socket_id, std::string_view command);

// ===========================================================================
// The apps' commands (app_commands.cpp)

void hub_run_command(Hub& hub, std::string_view command, json::Array arguments, Acknowledgement ack,
                     CommandOrigin origin);

// ===========================================================================
// G-code and macros from the apps (gcode_macros.cpp)

// "gcode" and "feeder:feed".
void run_gcode_command(Hub& hub, const json::Array& arguments, Acknowledgement ack, CommandOrigin origin);
// "macro:run".
void run_macro_command(Hub& hub, const json::Array& arguments, Acknowledgement ack, CommandOrigin origin);

// ===========================================================================
// Controller events to app events (controller_events.cpp)

void hub_fan_out_controller_event(Hub& hub, cc::ControllerEvent event);
// The payload of "sender:status": the sender's status with the loaded
// program's context, the estimate members and the running job's "job".
// Defined in join_port.cpp, which the replay needs first.
json::Value sender_status_with_job_json(const Hub& hub, const cc::SenderSnapshot& sender);

// ===========================================================================
// Machine events (machine_events.cpp)

// Never blocks and never fails the caller.
void publish_machine_event(Hub& hub, MachineEvent event);

// ===========================================================================
// Controller event messages and the port's end (port_events.cpp)

void hub_on_controller_event(Hub& hub, std::uint64_t link_id, machine::ControllerUpdate update);

// ===========================================================================
// Joining the open port (join_port.cpp)

void join_port(Hub& hub, std::string_view socket_id);
// Absent while the family is unknown; else {"family", "version": text or null}.
std::optional<json::Value> firmware_json(const cc::FirmwareIdentity& identity);
json::Value homing_state_json(bool homing, bool homed);
job::ProbedWith work_zero_from_json(const machine::ControllerSnapshot& snapshot);
void emit_autolevel_event(Hub& hub, Recipients recipients, const machine::AutolevelEvent& record);

}  // namespace tessaline::hub
