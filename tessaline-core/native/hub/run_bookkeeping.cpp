// The bookkeeping beside the loaded program: its run-time estimate, which
// feeds "sender:status" and the job progress, and the run in progress, which
// becomes the run's history entry when it ends.

#include "native/hub/hub.hpp"

#include "native/hub/hub_log.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/jobs/job_runner.hpp"

#include <utility>

namespace tessaline::hub {

namespace {

void ask_for_estimate(RunEstimate& estimate) {
    ++estimate.generation;
    if (!estimate.program || !estimate.settings) {
        estimate.pending.reset();
        return;
    }
    estimate.pending = EstimateRequest{estimate.generation, *estimate.program, estimate.analysis, *estimate.settings};
}

bool program_finished(const cc::SenderSnapshot& sender) {
    return sender.total > 0 && sender.received >= sender.total;
}

// The program line the machine executes. A controller acknowledges a line once
// it is planned, so the acknowledged count runs ahead of the machine: the I/O
// thread places the machine's reported position on the run's path.
std::uint64_t executing_line(const machine::ControllerSnapshot& snapshot) { return snapshot.resume_line; }

// Where a run that just ended stopped: the executing line while the sender
// still counts (a lost port), else the line its stop computed the same way.
std::uint64_t stop_line(const machine::ControllerSnapshot& snapshot) {
    if (snapshot.sender.received != 0) return snapshot.resume_line;
    return snapshot.sender.stopped_line;
}

// The run as the history would record it had it ended now with the link (a
// line no later than the one the machine is on), with the save's ticket.
// Needs a run and a progress file.
RunProgressSave progress_now(Hub& hub, const machine::ControllerSnapshot& snapshot) {
    const auto now = hub.clock();
    hub.run->progress_saved_at = now;
    std::optional<std::uint64_t> estimated_ms;
    if (hub.run_estimate.estimate) estimated_ms = estimated_run_ms(*hub.run_estimate.estimate, hub.run->start_line);
    auto run = finished_run(*hub.run, now, true, stop_line(snapshot), estimated_ms);
    return RunProgressSave{hub.run_progress->take_ticket(), std::move(run)};
}

}  // namespace

bool restart_run_estimate(RunEstimate& estimate, job::ProgramHandle program,
                          std::shared_ptr<const job::ProgramScan> analysis, const PlannerSettings& settings,
                          std::shared_ptr<const job::Estimate> ready) {
    estimate.estimate.reset();
    estimate.program = std::move(program);
    estimate.analysis = std::move(analysis);
    estimate.live.reset();
    estimate.tracking.reset();
    estimate.tracked_program.reset();
    estimate.settings = settings;
    if (ready && ready->settings == settings) {
        estimate.estimate = std::move(ready);
        ++estimate.generation;
        estimate.pending.reset();
        return true;
    }
    ask_for_estimate(estimate);
    return false;
}

void update_planner_settings(RunEstimate& estimate, const PlannerSettings& settings) {
    if (!estimate.program) return;
    if (estimate.settings == settings) return;
    estimate.settings = settings;
    ask_for_estimate(estimate);
}

void update_live_estimate(RunEstimate& estimate, const cc::SenderSnapshot& sender,
                          const machine::ControllerSnapshot& snapshot, std::int64_t now) {
    if (!estimate.estimate) return;
    if (!job_in_progress(snapshot)) {
        estimate.live.reset();
        estimate.tracking.reset();
        estimate.tracked_program.reset();
        return;
    }
    // Every line answered is not every line run: the machine may cut for a
    // while on what it holds.
    if (program_finished(sender) && (executing_line(snapshot) == 0 || snapshot.status.state == "Idle")) {
        estimate.live = LiveEstimate{0, 1};
        return;
    }
    if (!estimate.tracking || estimate.tracked_program != sender.name) {
        estimate.tracking = new_line_tracking(sender.start_line);
        estimate.tracked_program = sender.name;
    }
    const auto& state = snapshot.status.state;
    const bool running = snapshot.workflow == cc::WorkflowState::Running && state != "Hold" && state != "Door";
    const auto factors = override_factors(snapshot.status.overrides);
    const auto left = remaining_time(*estimate.tracking, *estimate.estimate, now, executing_line(snapshot), running,
                                     factors.feed, factors.rapid);
    estimate.live = LiveEstimate{left.seconds, left.progress};
}

void reset_run_estimate(RunEstimate& estimate) {
    estimate.estimate.reset();
    estimate.program.reset();
    estimate.analysis.reset();
    estimate.live.reset();
    estimate.tracking.reset();
    estimate.tracked_program.reset();
    estimate.pending.reset();
    ++estimate.generation;
}

void estimate_members_json(const RunEstimate& estimate, json::Value& target) {
    estimate_members_json(estimate.estimate.get(), estimate.live, target);
}

void apply_estimate(Hub& hub, std::uint64_t request, std::optional<job::Estimate> estimate) {
    if (!estimate || !hub.loaded_program || request != hub.run_estimate.generation) return;
    hub.run_estimate.estimate = std::make_shared<const job::Estimate>(std::move(*estimate));
    hub.run_estimate.pending.reset();
    const auto snapshot = read_controller_snapshot(hub);
    queue_emit_to_port(hub, "sender:status", json::Array{sender_status_with_job_json(hub, snapshot.sender)});
}

PlannerSettings hub_planner_settings(const Hub& hub, const machine::ControllerSnapshot& snapshot) {
    auto settings = planner_settings_from_controller(snapshot.settings, hub.open_port.has_value(),
                                                     hub.open_port ? hub.open_port->options.baudrate : 0);
    if (hub.open_port) settings.work_offset = report_work_offset(snapshot.status);
    return settings;
}

void finish_run(Hub& hub, bool disconnected) {
    if (!hub.run) return;
    auto run = std::move(*hub.run);
    hub.run.reset();
    const auto snapshot = read_controller_snapshot(hub);
    std::optional<std::uint64_t> estimated_ms;
    if (hub.run_estimate.estimate) estimated_ms = estimated_run_ms(*hub.run_estimate.estimate, run.start_line);
    auto finished = finished_run(std::move(run), hub.clock(), disconnected, stop_line(snapshot), estimated_ms);
    if (hub.piece_tracker) {
        hub.piece_tracker->stop_line = finished.record.stopped_line;
    }
    if (hub.history) keep_history_surface_maps(*hub.history, finished);
    hub.work.finished_runs.push_back(std::move(finished));
}

void save_run_progress(Hub& hub, const machine::ControllerSnapshot& snapshot) {
    if (!hub.run || !hub.run_progress) return;
    hub.work.run_progress = progress_now(hub, snapshot);
}

void record_run_step(Hub& hub, const machine::ControllerSnapshot& snapshot) {
    const auto line = executing_line(snapshot);
    if (hub.run) {
        const auto& overrides = snapshot.status.overrides;
        const auto now = hub.clock();
        sample_run(*hub.run, now, line, run_state_text(snapshot.status),
                   overrides ? std::span<const double>(*overrides) : std::span<const double>());
        const auto& trace = hub.run->trace;
        const auto entries = trace.lines.size() + trace.states.size() + trace.overrides.size() + trace.pauses.size();
        const auto saved = hub.run->progress_saved_at;
        if (!saved || now - *saved >= history::run_progress_interval_ms(entries)) save_run_progress(hub, snapshot);
    }
    if (line != 0) advance_piece_tracker(hub, line);
}

void start_program_run(Hub& hub) {
    const auto now = hub.clock();
    if (hub.run) {
        resume_run(*hub.run, now);
        return;
    }
    if (!hub.loaded_program) return;
    trust_on_run_start(hub.machine_trust);
    auto job = start_job_run_job_step(hub, *hub.loaded_program, now);
    const bool job_runs = job.has_value();
    const auto snapshot = read_controller_snapshot(hub);
    RunFacts facts{
        .started_at = now,
        .start_line = snapshot.sender.start_line == 0 ? 1 : snapshot.sender.start_line,
        .program_name = hub.loaded_program->name,
        .program = hub.loaded_program->program,
        .port = hub.open_port ? hub.open_port->port : std::string(),
        .machine = hub.host_name,
        .baud_rate = hub.open_port ? std::optional<std::uint32_t>(hub.open_port->options.baudrate) : std::nullopt,
        .preamble = hub.resume_preamble,
        .settings = {snapshot.settings.begin(), snapshot.settings.end()},
        .job = std::move(job),
    };
    // The offset the program runs under is the one at its start: the
    // estimate made at its load may have known another.
    update_planner_settings(hub.run_estimate, hub_planner_settings(hub, snapshot));
    auto run = new_active_run(std::move(facts));
    hub_jobs_log()->info("{}: running from line {} on {}", run_log_name(run), run.start_line,
                         run.port.empty() ? std::string("no port") : run.port);
    const auto& overrides = snapshot.status.overrides;
    sample_run(run, now, executing_line(snapshot), run_state_text(snapshot.status),
               overrides ? std::span<const double>(*overrides) : std::span<const double>());
    hub.run = std::move(run);
    // On disk from its first moment, and before the job file says "running":
    // a server killed at any time after that finds the run to record. So this
    // first save is written here, not handed to the pool like the later ones.
    if (hub.run_progress) {
        const auto first = progress_now(hub, snapshot);
        hub.run_progress->save(first.ticket, first.run);
    }
    if (job_runs) notify_job_changed(hub);
}

}  // namespace tessaline::hub
