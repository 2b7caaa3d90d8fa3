#pragma once
// One Controller per open machine connection: everything the server knows of
// a GRBL-family controller, turning commands into bytes for the machine and
// replies into machine state and events. It has no thread, clock or I/O of
// its own: its owner (the machine I/O thread) passes commands, parsed reply
// lines and the time in, and drains the output queue (byte blocks for the
// port) and the event queue, in order.

#include "cnc/controller/controller_settings.hpp"
#include "cnc/controller/dialect/grbl/firmware.hpp"
#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/feeder.hpp"
#include "cnc/controller/machine_command.hpp"
#include "cnc/controller/machine_path.hpp"
#include "cnc/controller/machine_state.hpp"
#include "cnc/controller/sender.hpp"
#include "cnc/controller/stop_settling.hpp"
#include "cnc/controller/tool_change.hpp"
#include "cnc/gcode/expression/value.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cnc::controller {

// The owner's clocks: monotonic milliseconds for deadlines, Unix
// milliseconds for the sender's times.
struct Now {
    std::uint64_t monotonic_ms = 0;
    std::uint64_t unix_ms = 0;
};

enum class WorkflowState : std::uint8_t { Idle = 0, Running = 1, Paused = 2 };
std::string_view workflow_state_name(WorkflowState state);  // "idle", "running", "paused"

enum class WriteOrigin : std::uint8_t { Client = 0, Feeder = 1, Sender = 2, Controller = 3 };

enum class RealtimeKind : std::uint8_t {
    StatusReport = 0,
    FeedHold = 1,
    CycleStart = 2,
    SoftReset = 3,
    JogCancel = 4,
    FeedOverride = 5,
    SpindleOverride = 6,
    RapidOverride = 7,
};

// The state the apps see of the machine.
struct MachineStateView {
    StatusReport status;
    ParserState parser_state;
};

struct SettingsView {
    SettingsMap settings;
    ControllerCapabilities capabilities;
};

namespace event {
struct DataWritten {
    WriteOrigin origin = WriteOrigin::Client;
    std::vector<std::uint8_t> bytes;
};
struct LineReceived {
    std::string text;
    GrblLine line;
};
struct Ready {};
struct WorkflowChanged {
    WorkflowState state = WorkflowState::Idle;
};
struct HoldReasonChanged {
    std::optional<HoldReason> reason;
};
struct ProgramPaused {
    std::string code;  // "M0", "M1" or "M6"
    std::string message;
    bool err = false;
};
struct RunProgress {
    std::optional<std::string> hold_code;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t elapsed_time = 0;
    std::uint64_t remaining_time = 0;
    bool paused = false;
    bool laser = false;
};
struct SenderStatusChanged {
    std::shared_ptr<const SenderSnapshot> snapshot;
};
struct FeederStatusChanged {
    std::shared_ptr<const FeederSnapshot> snapshot;
};
struct ProgramLoaded {
    std::uint64_t total = 0;
    std::string name;
};
struct ProgramLoadFailed {
    std::string name;
    std::string error;
};
struct ProgramUnloaded {};
struct SingleBlockChanged {
    bool on = false;
};
struct HomingChanged {
    bool homing = false;
    bool homed = false;
};
struct ProbingFinished {
    std::optional<std::string> message;  // absent when the probing run completed
    std::vector<ProbePoint> positions;
    ReplyTo reply;
};
struct CommandAccepted {
    std::string_view name;  // "gcode:start", "homing", ...
};
struct ProgramCompleted {
    std::string name;
};
struct ProgramStopped {};
struct RunAlarmed {
    std::optional<std::uint32_t> code;
    std::string text;
};
// The controller greeted without a reset of ours just before: it restarted
// by itself (power, its reset button, a watchdog) and no longer knows where
// the machine is. A run in progress was ended by it, as lost.
struct ControllerRestarted {
    bool run_ended = false;
    bool first_on_link = false;  // its first words on this link: it booted as the port opened
};
struct ErrorReported {
    std::optional<std::uint32_t> code;
    std::string text;
};
struct AlarmReported {
    std::optional<std::uint32_t> code;
    std::string text;
};
struct Reply {
    std::uint64_t id = 0;
    std::optional<std::string> error;
};
struct StateChanged {
    std::shared_ptr<const MachineStateView> state;
};
struct SettingsChanged {
    std::shared_ptr<const SettingsView> settings;
};
struct CommandFailed {
    std::optional<std::string_view> message;
};
// A program line the controller refused on its own account; a line grblHAL
// refused only because of an earlier refusal is not told here while it is
// still to be sent again.
struct LineRefused {
    RefusedLine refused;
};
// Lines the feeder held that will never be written (an alarm, a failed
// probe, a restart of the controller, a homing cycle, a stop, the app that
// sent them gone), with why: each as it was queued.
struct FeederDropped {
    std::string reason;
    std::vector<std::string> lines;
};
}  // namespace event

// No code reads an event's index or writes events out as bytes: the owner
// visits them, so the order of the alternatives carries no meaning.
using ControllerEvent =
    std::variant<event::DataWritten, event::LineReceived, event::Ready, event::WorkflowChanged,
                 event::HoldReasonChanged, event::ProgramPaused, event::RunProgress, event::SenderStatusChanged,
                 event::FeederStatusChanged, event::ProgramLoaded, event::ProgramLoadFailed, event::ProgramUnloaded,
                 event::SingleBlockChanged, event::HomingChanged, event::ProbingFinished, event::CommandAccepted,
                 event::ProgramCompleted, event::ProgramStopped, event::RunAlarmed, event::ErrorReported,
                 event::AlarmReported, event::Reply, event::StateChanged, event::SettingsChanged,
                 event::CommandFailed, event::LineRefused, event::FeederDropped, event::ControllerRestarted>;

struct ProbingSequence {
    ReplyTo reply;
    std::vector<ProbePoint> positions;
};

// What the owner's tick keeps between polls.
struct PollState {
    std::optional<std::uint64_t> status_sent_at;
    bool status_outstanding = false;
    std::optional<std::uint64_t> parser_sent_at;
    bool parser_outstanding = false;
    bool swallow_next_ok = false;  // the owner's "$G" was answered; its "ok" is the owner's too
    std::optional<std::uint64_t> parser_checked_at;
    std::optional<std::uint64_t> not_ready_poll_at;
    bool program_finished = false;
    std::uint64_t program_finished_at = 0;  // monotonic; 0 until the owner's next tick starts the clock
    std::optional<std::vector<std::string>> finished_check_position;  // work position at the previous tick
    bool client_status_query = false;
    bool client_parser_query = false;
    // A line was answered after the last status report came: that report
    // says nothing of what the machine did with it.
    bool answered_since_report = false;
};

struct Deadlines {
    std::optional<std::uint64_t> unlock_window;
    std::optional<std::uint64_t> hold_check;
    std::optional<std::uint64_t> jog_check;
    std::optional<std::uint64_t> stop_settle;
    std::optional<std::uint64_t> own_reset;  // until then a greeting answers our own reset
};

// A stopped run the controller keeps until the machine settles (stop_settling.hpp).
using StopSettling = BasicStopSettling<ControllerEvent>;

struct RunContext {
    std::uint64_t run = 0;
    gcode::ExpressionContext context;
};

struct Controller {
    // Machine state, kept by apply_reply_line.
    MachineState machine;

    Sender sender;
    Feeder feeder;

    // Macro state. The sender expands program lines in sender_context, which
    // a successful load replaces with the program's variables.
    gcode::ExpressionContext sender_context;
    std::vector<RunContext> run_contexts;
    gcode::Object global_store;
    std::uint64_t run_counter = 0;
    std::optional<std::string> pending_message;
    // Who asks for what the owner applies now: the runs it queues carry it.
    std::string feed_owner;

    std::unique_ptr<FlowControl> flow_control = new_character_counting();

    // Fed lines that went out and wait for the machine's reply, oldest first.
    std::deque<InFlightLine> in_flight_replies;
    // Fed lines written and then dropped by a feeder reset: their replies
    // still come and belong to nobody. Each entry counts the replies due
    // before its own (the program lines already in flight ahead of it).
    std::deque<std::uint64_t> dropped_fed_lines;
    // The first error a run met on a line before its last, reported when its
    // last line is answered.
    std::vector<std::pair<std::uint64_t, std::string>> run_errors;
    // The lines of the settings writes under way, by run.
    std::vector<SettingsWriteLines> settings_writes;

    std::optional<ProbingSequence> probing;
    ToolChangeOptions tool_change_options;

    std::deque<std::vector<std::uint8_t>> output;
    std::deque<ControllerEvent> events;

    HomingTracker homing;

    // Whether a link carries the bytes: the output queue discards them
    // while none does.
    bool active() const { return active_; }
    // Whether the controller has spoken on this link (its greeting or a
    // report), and whether the settings were asked on it since.
    bool ready_seen() const { return ready_seen_; }
    bool initial_queries_sent() const { return initial_queries_sent_; }
    // A link begins to carry the bytes: a run left over from before it is
    // stopped and its program unloaded, since every link starts with none.
    void link_started(Now now);
    // The link is gone: a probing run ends with `why` (queued while the
    // link still counts), the checks a hold and a jog armed are dropped,
    // and nothing more is queued until the next link, on which the
    // controller is waited for and its settings asked again.
    void link_ended(std::string why = "The machine was disconnected.");

    bool single_block = false;
    bool timed_laser_test = false;
    FirmwareFamily family = FirmwareFamily::Grbl;
    WorkflowState workflow = WorkflowState::Idle;

    PollState poll;
    Deadlines deadlines;

    // Last published copies, compared by the owner on each tick.
    std::optional<StatusReport> published_status;
    std::optional<SenderSnapshot> published_sender;
    std::optional<FeederSnapshot> published_feeder;
    std::optional<SettingsMap> published_settings;

    // The largest planner-free count seen in any status report.
    double planner_size_estimate = 0;
    // The planner's size as the firmware's options line gives it ("[OPT:V,15,128]").
    std::uint64_t planner_blocks_option = 0;

    // Where the machine is in the run's lines.
    MachinePath path;
    // A program's M0, M1 or tool change, queued: the run pauses, and says
    // so, once the machine has reached it.
    std::optional<std::pair<HoldReason, std::uint64_t>> pending_pause;
    // The refused line that holds the run (its sent count), until it goes on.
    std::uint64_t refused_hold_position = 0;
    // The executing line last told with the sender's status.
    std::uint64_t published_executing = 0;
    std::optional<StopSettling> settling;

    // Own queries the controller refused as busy, to ask once it is Idle (own_queries.hpp).
    std::vector<std::string> refused_queries;

    // A soft reset went out, and the greeting it brings is still to come
    // (for a few seconds at most): that greeting is no restart of the
    // controller's own.
    bool own_reset_sent = false;

private:
    // Set by link_started and link_ended alone, and the conversation by
    // the controller's first words.
    friend void on_controller_ready(Controller& c);
    bool active_ = false;
    bool ready_seen_ = false;
    bool initial_queries_sent_ = false;
};

Controller new_machine_controller(ToolChangeOptions options);

// The only way bytes reach the output queue; discarded while inactive.
void queue_output(Controller& c, std::vector<std::uint8_t> bytes, WriteOrigin origin);
void queue_output(Controller& c, std::string_view text, WriteOrigin origin);
// A client write, with the bookkeeping of the client's own "?" and "$G".
void write_bytes(Controller& c, std::vector<std::uint8_t> bytes);
void write_bytes(Controller& c, std::string_view text);
// One command line (sent with a line feed) or one real-time character (sent
// as its single byte). A text holding a line break is refused: every line
// written is exactly one line.
std::expected<void, std::string> send_command_text(Controller& c, std::string_view text);
// A line of the controller's or its owner's own: it waits in flight like a
// fed line, so that its answer is never taken for another request's.
void send_own_query(Controller& c, std::string_view line);
void send_realtime(Controller& c, RealtimeKind kind, std::uint8_t step);

void stop_and_reset(Controller& c);
// Whether the machine may hold lines it was sent and is not known to have
// finished: lines unanswered (a dwell or a spindle wait keeps them unread
// behind it while its report says Idle), or lines answered after its last
// report, which then tells nothing of them.
bool machine_may_hold_lines(const Controller& c);
// Whether lines of a run that has stopped may still be in the machine: a
// stop without force that waits for them to run out, or a held machine whose
// reset is still to come. A new run would stream behind them.
bool machine_holds_stopped_run(const Controller& c);
void on_controller_ready(Controller& c);
void pause_workflow(Controller& c, std::optional<HoldReason> reason);
void pause_for_stop(Controller& c, bool from_feeder, HoldReason reason);
void finish_probing(Controller& c, std::optional<std::string> message);
void send_reply(Controller& c, ReplyTo reply, std::optional<std::string> error);

void push_event(Controller& c, ControllerEvent event);
void echo(Controller& c, std::string_view name);

// Sender pump (flow-controlled streaming of the loaded program).
void sender_pump(Controller& c, std::uint64_t now_unix_ms);
// Whether the run's clock runs: the workflow runs and the machine is not
// held (a feed hold, a door).
bool run_clock_running(const Controller& c);
// The owner's tick: the run's clock follows the time, and its elapsed time
// is published at least once a second while the run lasts, not only when a
// line is answered.
void follow_run_clock(Controller& c, std::uint64_t now_unix_ms);

// Feeder and macro expansion.
void enqueue_run(Controller& c, std::vector<std::string> lines, PendingReply reply, gcode::ExpressionContext context);
void feeder_pump(Controller& c);
// Drops the queued runs that `owner` queued (not their lines already
// written), answers their requests with `why` and tells the lines.
void feeder_drop_owner(Controller& c, std::string_view owner, std::string_view why);
// Empties the feeder; every dropped request (queued or waiting for the
// machine's answer) is answered with `why`, and the lines that were still
// queued are told (FeederDropped).
void feeder_reset(Controller& c, std::string_view why = "Stopped.");
// The controller restarted: the fed lines written before will never be
// answered; their requests are answered with `why`.
void forget_unanswered_lines(Controller& c, std::string_view why);
void build_macro_context(const Controller& c, gcode::ExpressionContext& context);
// The text to write for one program or macro line, or why it cannot be
// written.
std::expected<std::string, std::string> expand_macro_line(Controller& c, std::string_view line, bool from_feeder,
                                                          gcode::ExpressionContext& context);

// Tool change and probing.
void start_tool_change(Controller& c);
void start_probing(Controller& c, ReplyTo reply, std::vector<std::string> lines);

// Machine commands.
void run_machine_command(Controller& c, const MachineCommand& command, ReplyTo reply);
// Writes each line at once with a line feed, outside the feeder.
void write_lines(Controller& c, const std::vector<std::string>& lines);

// Settings.
void write_controller_settings(Controller& c, SettingLines lines, ReplyTo reply);
// The machine answered the oldest fed line: "ok" (no error) or "error".
void finish_pending_reply(Controller& c, std::optional<std::string> error);
void publish_run_progress(Controller& c);

// What the owner does with an "ok" or "error" reply that is not the answer
// to its own "?" or "$G" poll: route it to the sender or the feeder.
// `code` is the error's number when the reply had one.
void acknowledge_reply(Controller& c, std::optional<std::string> error, std::uint64_t now_unix_ms,
                       std::optional<std::uint32_t> code = std::nullopt);

// The deadlines armed by commands: acts on those due at now and disarms
// them; returns the earliest one still armed.
std::optional<std::uint64_t> run_due_deadlines(Controller& c, std::uint64_t now_monotonic_ms);
// A greeting line arrived: the controller has (re)started, so fed lines that
// waited for an answer are forgotten and the feeder goes on; inside the
// unlock window the machine is unlocked first; then the controller is ready.
void on_greeting(Controller& c, std::uint64_t now_monotonic_ms);
// The controller restarted by itself (a greeting without a reset of ours
// just before): it is no longer homed, and a run in progress ends at once.
void on_own_restart(Controller& c);
// A run whose controller restarted under it: what the machine held is gone,
// so the run ends now, at the line its last report before the restart
// placed it on; nothing the restarted controller reports moves that line.
void stop_lost_run(Controller& c);

}  // namespace cnc::controller
