/*
 * Turns typed commands into changes of the controller's state, bytes for the machine and events.
 * controller_handle picks a handler by the command's type; handlers act on the shared Controller,
 * either writing at once or queueing lines through enqueue_run. Starting, loading and unloading
 * first settle an earlier stop, because its end and its line depend on the sender state they
 * replace. Forced stops, jog stops and unlocking leave a deadline behind for a later check.
 * check_program_finished watches for the machine to come to rest after a run and ends the run with
 * an ordinary stop command.
 */
#include "cnc/controller/commands.hpp"

#include "homing_cycle.hpp"

#include "cnc/controller/dialect/grbl/firmware.hpp"
#include "cnc/gcode/js.hpp"

namespace cnc::controller {

namespace {

// Inherits the call operator of each lambda given to it, so std::visit finds the handler by
// ordinary overload resolution. A command type without a matching handler fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint64_t kHoldCheckMs = 500;
constexpr std::uint64_t kJogCheckMs = 800;
constexpr std::uint64_t kUnlockWindowMs = 5000;
// Compared with "less than" in check_program_finished, so exactly 501 ms of rest is already
// enough.
constexpr std::uint64_t kCompletionIdleMs = 501;
constexpr double kJogDistanceFactor = 9999;

// For lines whose outcome nobody waits for: they carry no reply and no variables.
void queue_lines(Controller& c, std::vector<std::string> lines) {
    enqueue_run(c, std::move(lines), PendingReply::none(), {});
}

// For Grbl's real-time characters, which act as single bytes and need no line feed.
void write_byte(Controller& c, std::uint8_t byte) { write_bytes(c, std::vector<std::uint8_t>{byte}); }

// The event goes out even when the mode was already off.
void single_block_off(Controller& c) {
    c.single_block = false;
    push_event(c, event::SingleBlockChanged{false});
}

// The error's own message wins; the kind is put into words only when that message is empty. Other
// has no wording of its own and falls through to the general text after the switch.
std::string io_error_text(const io::IoError& error) {
    if (!error.message.empty()) return error.message;
    switch (error.kind) {
    case io::IoErrorKind::NotFound: return "not found";
    case io::IoErrorKind::InvalidInput: return "invalid input";
    case io::IoErrorKind::TimedOut: return "timed out";
    case io::IoErrorKind::WouldBlock: return "would block";
    case io::IoErrorKind::Interrupted: return "interrupted";
    case io::IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case io::IoErrorKind::ConnectionRefused: return "connection refused";
    case io::IoErrorKind::BrokenPipe: return "broken pipe";
    case io::IoErrorKind::InvalidData: return "invalid data";
    case io::IoErrorKind::Other: break;
    }
    return "input/output error";
}

// Door and Alarm are left out, so halt_machine tests for them separately.
bool holds_or_moves(const std::string& state) {
    return state == "Hold" || state == "Home" || state == "Run" || state == "Jog";
}

// A start while a run is in progress keeps its position: it skips the block below and only resets
// the feeder and pumps again.
void start_program(Controller& c, Now now) {
    echo(c, "gcode:start");
    if (c.workflow != WorkflowState::Running) {
        settle_stop(c);
        c.workflow = WorkflowState::Running;
        push_event(c, event::WorkflowChanged{WorkflowState::Running});
        if (c.sender.loaded()) {
            sender_stop(c.sender, 0);
            c.flow_control->clear();
        }
        // The staged block becomes active before the path begins, because begin_machine_path
        // starts from the sender's next line, which may be a line of that block.
        sender_activate_start_block(c.sender);
        if (c.sender.loaded()) begin_machine_path(c);
        publish_run_progress(c);
    }
    feeder_reset(c, "Stopped.");
    sender_pump(c, now.unix_ms);
}

// A forced stop: a moving machine is held, then reset once it holds (the
// hold check); a machine that reports Idle but may hold lines (a dwell or a
// spindle wait with lines waiting behind it, or answers that came after its
// report) is reset at once: a reset at rest is harmless and discards them.
void halt_machine(Controller& c, bool may_hold, Now now) {
    const std::string& state = c.machine.status.state;
    // Only Run gets a feed hold here. Hold, Home, Jog, Door and Alarm go straight to the deadline,
    // as does an idle machine that holds no lines.
    if (state == "Run") send_realtime(c, RealtimeKind::FeedHold, 0);
    if (!holds_or_moves(state) && state != "Door" && state != "Alarm" && may_hold) {
        stop_and_reset(c);
        return;
    }
    c.deadlines.hold_check = now.monotonic_ms + kHoldCheckMs;
}

// Power is a percentage of max_spindle and duration is in milliseconds: 50 of 1000 for 1500 gives
// G1F1, M3S500, G4P1.5, M5S0. Without a positive duration no M5 is queued, and the laser stays on
// until laser_test_off.
void laser_test_on(Controller& c, const command::LaserTestOn& test) {
    double s = gcode::js_round(test.power / 100 * test.max_spindle, 3);
    // Written as a negation so that NaN, which fails every comparison, becomes 0 as a negative
    // value does.
    if (!(s >= 0)) s = 0;
    std::vector<std::string> lines = {"G1F1", "M3S" + gcode::js_number_to_string(s)};
    if (test.duration > 0) {
        c.timed_laser_test = true;
        double seconds = test.duration / 1000;
        lines.push_back("G4P" + gcode::js_number_to_string(seconds > 0 ? seconds : 0));
        lines.emplace_back("M5S0");
    } else {
        c.timed_laser_test = false;
    }
    queue_lines(c, std::move(lines));
}

void laser_test_off(Controller& c) {
    // Copied before the flag is cleared, so a second "off" takes the plain M5S0 way. The reset
    // further down also requires an idle workflow, since it would otherwise end a program's run.
    bool timed = c.timed_laser_test;
    c.timed_laser_test = false;
    // The controller is dwelling in the test's G4 and would only take M5
    // after it: a reset ends the burn now.
    if (timed && spindle_running(c.machine.parser_state) && c.workflow == WorkflowState::Idle &&
        c.machine.status.state == "Idle") {
        stop_and_reset(c);
        return;
    }
    queue_lines(c, {"M5S0"});
}

}  // namespace

// Builds the lines from the machine's current settings and parser state, then sends them by kind:
// probing through start_probing, homing, sleep and unlock directly, the rest through the feeder's
// queue with a reply if one is wanted.
void run_machine_command(Controller& c, const MachineCommand& command, ReplyTo reply) {
    auto built = build_machine_command(command, c.machine.settings, c.machine.parser_state);
    const bool probing = command.kind == MachineCommandKind::ProbeWorkZero ||
                         command.kind == MachineCommandKind::ProbeToolLength ||
                         command.kind == MachineCommandKind::ProbeOnly;
    if (!built) {
        // A probing command that fails with a message ends as a finished probing, carrying the
        // reply target; one without a message is reported as a plain failed command.
        if (probing && built.error().message) {
            push_event(c, event::ProbingFinished{std::string(*built.error().message), {}, reply});
        } else {
            push_event(c, event::CommandFailed{built.error().message});
        }
        return;
    }
    auto send_each = [&] {
        for (const std::string& line : *built) (void)send_command_text(c, line);
    };
    switch (command.kind) {
    case MachineCommandKind::ProbeWorkZero:
    case MachineCommandKind::ProbeToolLength:
    case MachineCommandKind::ProbeOnly: start_probing(c, reply, std::move(*built)); return;
    case MachineCommandKind::Homing:
        echo(c, "homing");
        // The cycle moves the machine to its origin: lines queued before it
        // were meant for where it stood, and would run at the origin.
        feeder_reset(c, "Homing started.");
        for (const std::string& line : *built) send_homing_cycle(c, line);
        // Announced only when the flag changes, so a second homing request during a cycle sends no
        // second event.
        if (!c.homing.homing) {
            c.homing.homing = true;
            push_event(c, event::HomingChanged{c.homing.homing, c.homing.homed});
        }
        return;
    case MachineCommandKind::Sleep:
        echo(c, "sleep");
        send_each();
        return;
    case MachineCommandKind::Unlock: send_each(); return;
    default: enqueue_run(c, std::move(*built), PendingReply::plain_if_wanted(reply), {}); return;
    }
}

// The command is taken by value and visited as an lvalue, so handlers can move its lines, source
// and variables out instead of copying them.
void controller_handle(Controller& c, ControllerCommand command, Now now) {
    using namespace command;
    std::visit(
        Overloaded{
            [&](LoadProgram& load) {
                settle_stop(c);
                auto loaded = sender_load(c.sender, load.name, std::move(load.source));
                if (!loaded) {
                    // A failed sender_load leaves the earlier program in place, so it is stopped
                    // and unloaded here: after a failed load no program remains.
                    stop_sender(c);
                    sender_unload(c.sender);
                    c.flow_control->clear();
                    push_event(c, event::ProgramLoadFailed{load.name, io_error_text(loaded.error())});
                    return;
                }
                c.sender_context = std::move(load.variables);
                c.flow_control->clear();
                push_event(c, event::ProgramLoaded{sender_total_lines(c.sender), load.name});
                echo(c, "gcode:load");
                stop_sender(c);
                single_block_off(c);
            },
            [&](UnloadProgram&) {
                settle_stop(c);
                // The stop comes before the unload because it works from the sender's counts,
                // which belong to the program about to go.
                stop_sender(c);
                sender_unload(c.sender);
                c.flow_control->clear();
                push_event(c, event::ProgramUnloaded{});
                echo(c, "gcode:unload");
            },
            [&](StartProgram&) { start_program(c, now); },
            [&](StopProgram& stop) {
                echo(c, "gcode:stop");
                // Without force the machine runs out what it holds (nothing
                // stops it); with force it is held, then reset. A held
                // machine runs nothing out: it would stand held with its
                // spindle on, so it is stopped as with force.
                const std::string& state = c.machine.status.state;
                const bool force = stop.force || state == "Hold" || state == "Door" ||
                                   c.workflow == WorkflowState::Paused;
                // Judged before the stop forgets what the run sent.
                const bool may_hold = machine_may_hold_lines(c);
                stop_sender(c, force ? SenderStop::Halt : SenderStop::RunOut);
                if (force) halt_settling_stop(c, true);
                single_block_off(c);
                // With the machine already in Hold this sends no second feed hold and only sets
                // the check 500 ms ahead.
                if (force) halt_machine(c, may_hold, now);
            },
            [&](PauseProgram&) {
                echo(c, "gcode:pause");
                // The machine ignores a feed hold while it homes and goes on to
                // run what it holds after the cycle, so the run is not told
                // paused then.
                if (!c.homing.homing) {
                    // The clock is moved on before the pause, so the time up to now is judged by
                    // the state the run was in until this moment.
                    sender_follow_clock(c.sender, run_clock_running(c), now.unix_ms);
                    pause_workflow(c, std::nullopt);
                }
                write_byte(c, '!');
            },
            [&](ResumeProgram&) {
                echo(c, "gcode:resume");
                // Sent whatever the workflow is, so a machine held outside a paused run goes on
                // too; the steps after the check are for a paused run only.
                write_byte(c, '~');
                if (c.workflow != WorkflowState::Paused) return;
                // The pause ends now, not at the next tick.
                sender_follow_clock(c.sender, false, now.unix_ms);
                c.workflow = WorkflowState::Running;
                push_event(c, event::WorkflowChanged{WorkflowState::Running});
                feeder_reset(c, "Stopped.");
                // The hold reason has to be gone before sender_pump is called, or the run would
                // still count as held.
                sender_clear_hold(c.sender);
                c.refused_hold_position = 0;
                sender_pump(c, now.unix_ms);
                publish_run_progress(c);
            },
            [&](SetStartLine& start) {
                // An absent error text in the reply means success; a refused line number is named
                // in the text and no status event is sent.
                if (sender_set_start_block(c.sender, start.line, std::move(start.preamble))) {
                    push_event(c, event::SenderStatusChanged{std::make_shared<const SenderSnapshot>(sender_status(c.sender))});
                    send_reply(c, start.reply, std::nullopt);
                } else {
                    send_reply(c, start.reply,
                               "No line " + std::to_string(start.line) + " to start from in the loaded program");
                }
            },
            [&](SetSingleBlock& single) {
                c.single_block = single.on;
                push_event(c, event::SingleBlockChanged{single.on});
            },
            [&](FeedHold&) {
                echo(c, "feedhold");
                write_byte(c, '!');
            },
            [&](CycleStart&) {
                echo(c, "cyclestart");
                write_byte(c, '~');
            },
            [&](QueryStatus&) { write_byte(c, '?'); },
            [&](Reset&) { stop_and_reset(c); },
            [&](ResetAndUnlock&) {
                stop_and_reset(c);
                // Only opens a 5000 ms window on the monotonic clock; this handler itself writes
                // no unlock line.
                c.deadlines.unlock_window = now.monotonic_ms + kUnlockWindowMs;
            },
            [&](Realtime& realtime) { send_realtime(c, realtime.kind, realtime.step); },
            [&](FeedLines& feed) {
                enqueue_run(c, std::move(feed.lines), PendingReply::plain_if_wanted(feed.reply), {});
            },
            [&](RunMacro& macro) {
                echo(c, "macro:run");
                // The macro's whole content goes in as one entry, with its variables beside it.
                enqueue_run(c, {std::move(macro.content)}, PendingReply::none(), std::move(macro.variables));
            },
            [&](StartToolChange&) { start_tool_change(c); },
            [&](StartFeeder&) {
                // Ignored during a run, where a cycle start and a cleared feeder hold would
                // interfere with the program.
                if (c.workflow == WorkflowState::Running) return;
                send_realtime(c, RealtimeKind::CycleStart, 0);
                c.feeder.hold_reason.reset();
                feeder_pump(c);
            },
            [&](StopFeeder&) {
                feeder_reset(c, "Stopped.");
                finish_probing(c, std::string("Stopped."));
            },
            [&](RunMachineCommand& run) { run_machine_command(c, run.command, run.reply); },
            [&](StartProbing& probe) { start_probing(c, probe.reply, std::move(probe.lines)); },
            [&](StartJog& jog) {
                auto line = jog_line(jog.axes, jog.feed_rate, jog.inches, kJogDistanceFactor);
                if (!line) {
                    push_event(c, event::CommandFailed{std::nullopt});
                    return;
                }
                // Written directly rather than queued in the feeder.
                write_lines(c, {*line});
            },
            [&](StopJog&) {
                // Waiting lines are dropped first, so that none follows the cancelled jog. 0x85 is
                // Grbl's jog cancel byte, and the check is due 800 ms later.
                feeder_reset(c, "Stopped.");
                write_byte(c, 0x85);
                c.deadlines.jog_check = now.monotonic_ms + kJogCheckMs;
            },
            [&](LaserTestOn& test) { laser_test_on(c, test); },
            [&](LaserTestOff&) { laser_test_off(c); },
            [&](LaserPointerOn& pointer) { queue_lines(c, {"M3S" + non_negative_number_text(pointer.power)}); },
            [&](LaserPointerOff&) { queue_lines(c, {"M5"}); },
            [&](WriteRaw& raw) { write_bytes(c, std::move(raw.bytes)); },
            [&](WriteQuery& query) { send_own_query(c, query.line); },
            [&](WriteMachineSettings& write) {
                write_controller_settings(c, machine_settings_to_lines(kGrblSettingKeys, write.change, c.machine.settings),
                                          write.reply);
            },
            [&](WriteSettings& write) { write_controller_settings(c, settings_lines(write.entries), write.reply); },
            [&](ForgetOwner& gone) { feeder_drop_owner(c, gone.owner, "The app that sent them went away."); },
            [&](ReadSettings&) {
                // Dropped without a reply in Hold, Home, Run or Jog; Grbl refuses "$$" during a
                // cycle or a hold.
                if (holds_or_moves(c.machine.status.state)) return;
                queue_lines(c, {"$$"});
            },
            [&](SetLaserMode& laser) {
                MachineSettingsChange change;
                change.laser_mode = laser.on;
                auto lines = machine_settings_to_lines(kGrblSettingKeys, change, c.machine.settings);
                if (!lines) {
                    // The lines depend on the current settings and may fail to build; the caller
                    // then gets the reason and nothing is queued.
                    send_reply(c, laser.reply, controller_error_message(lines.error()));
                    return;
                }
                enqueue_run(c, std::move(*lines), PendingReply::settings_write(laser.reply), {});
            },
            [&](SetToolChangeOptions& options) { c.tool_change_options = std::move(options.options); },
        },
        command);
}

// Meant to be called repeatedly: each call compares the state and position with the last one, and
// completion needs an unbroken stretch of Idle at one work position.
void check_program_finished(Controller& c, Now now) {
    PollState& poll = c.poll;
    if (!poll.program_finished) return;
    // A paused run is the operator's to go on with or to stop, even with
    // every line answered (a refused line among the last ones).
    if (c.workflow == WorkflowState::Paused) {
        // Zero means no wait has begun, so after a resume the full rest time is counted afresh.
        poll.program_finished_at = 0;
        return;
    }
    const StatusReport& status = c.machine.status;
    bool moved = status.state != "Idle" || poll.finished_check_position != status.work_position;
    poll.finished_check_position = status.work_position;
    if (moved || poll.program_finished_at == 0) {
        // A clock reading of 0 is stored as 1, since 0 would read as "not started". Any movement
        // starts the wait again.
        poll.program_finished_at = now.monotonic_ms == 0 ? 1 : now.monotonic_ms;
        return;
    }
    // With the wait begun at 10000, a call at 10500 returns here and one at 10501 completes the
    // run.
    if (now.monotonic_ms - poll.program_finished_at < kCompletionIdleMs) return;
    // Cleared before the stop is handled, so one finished run is announced once.
    poll.program_finished = false;
    poll.program_finished_at = 0;
    push_event(c, event::ProgramCompleted{c.sender.name});
    // The state is Idle and the workflow is not paused at this point, so the stop stays unforced
    // and does not reset the machine.
    controller_handle(c, command::StopProgram{false}, now);
}

}  // namespace cnc::controller
