/*
 * Applies service messages one at a time to a hub that holds the machine, job and socket state.
 * handle_service_message picks the handler by message type; the handlers change the hub directly
 * or leave entries in its work lists and outbox. after_wake then moves the work lists onto the
 * blocking pool, delivers the outbox and publishes fresh values for readers. Jobs own copies or
 * shared pointers of what they need and answer through the inbox, so the hub is not touched from
 * the pool. At the server's end, stop_machine, apply_late and final_work narrow this down to
 * closing the port and recording runs.
 */
#include "native/service/native_service.hpp"

#include "history/history_record.hpp"
#include "history/record_run.hpp"
#include "job/job_product.hpp"
#include "job/program_arrival.hpp"
#include "job/program_store.hpp"
#include "logging/logging.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_settings.hpp"
#include "machine/estimate/estimate_tasks.hpp"
#include "machine/native/classify_command.hpp"
#include "machine/native/port_list.hpp"
#include "machine/native/port_open.hpp"
#include "machine/native/service_log.hpp"
#include "machine/resume/resume_planning.hpp"
#include "native/service/pairing_watch.hpp"
#include "native/service/port_jobs.hpp"

#include <tessaline/json/writer.hpp>

#include <fmt/format.h>

#include <utility>

namespace tessaline::native {

namespace cc = cnc::controller;

namespace {

// A job on the blocking pool that nobody waits for: it reports, if at all,
// by posting a message.
template <typename F>
void start_blocking_job(F job) {
    // The job must own everything it uses, because the caller goes on at once and nothing joins
    // it. That is why the lambdas passed here capture values, shared pointers and a copy of the
    // inbox.
    BlockingPool::shared().post(std::move(job));
}

machine::StoredProgram stored_program(const job::ProgramHandle& program) {
    return machine::StoredProgram{job::program_handle_path(program), program.sha256()};
}

// One finished run into the history; failures are logged. With a progress
// file, a run whose record cannot be written waits there for a later try
// (history/run_progress.hpp), so that a full disk loses no run.
void record_finished_runs(history::HistoryStore& history, history::RunProgressFile* progress,
                          history::FinishedRun run) {
    // With a progress file the run goes through it, otherwise straight to the history. Both calls
    // give the same kind of result, so the logging below serves either way.
    auto recorded = progress ? progress->record_ended(history, std::move(run))
                             : history::record_finished_run(history, std::move(run));
    if (recorded) {
        // The refused part appears only when the record has a count: 3 gives ", 3 lines refused"
        // after the outcome name, and no count gives nothing.
        const std::string refused =
            recorded->refused ? fmt::format(", {} lines refused", *recorded->refused) : std::string();
        machine::service_log()->info("recorded the run {} of {} ({}{})", recorded->id, recorded->name,
                                     history::run_outcome_display_name(recorded->outcome), refused);
    } else {
        machine::service_log()->warn("cannot record the job: {}", recorded.error().chain());
    }
}

// Runs on the blocking pool. Every exit hands the request back inside the result, failures
// included, because the requester that waits for an answer travels in it.
hub::ProgramAnalysisResult analyse(hub::ProgramAnalysisRequest request, job::ProgramStore& programs) {
    // A watched file is copied into the store first, in the same job.
    if (request.watched_file) {
        auto stored = job::import_program_file(programs, std::move(request.watched_file));
        if (!stored) return hub::ProgramAnalysisResult{std::move(request), std::unexpected(std::move(stored.error()))};
        request.program = std::move(*stored);
    }
    // Reached with no program when the request brought neither a watched file nor a handle; it
    // ends as an ordinary failed analysis instead of dereferencing an empty value.
    if (!request.program) {
        return hub::ProgramAnalysisResult{std::move(request), std::unexpected(std::string("the program is gone"))};
    }
    auto analysed = machine::analyse_program(stored_program(*request.program), request.settings);
    // The request moves only now, after analyse_program has read its program and settings. The
    // empty error is a mere starting value that one of the two branches below replaces.
    hub::ProgramAnalysisResult result{std::move(request), std::unexpected(std::string())};
    if (analysed) {
        result.outcome = std::move(analysed->scan);
    } else {
        result.outcome = std::unexpected(std::move(analysed.error()));
    }
    return result;
}

hub::RunProvenanceResult look_up_provenance(hub::ProvenanceLookup lookup) {
    // The lookup moves into the result first, so the reader must be reached through result.lookup
    // from here on; the parameter has been moved from.
    hub::RunProvenanceResult result{std::move(lookup), std::optional<job::TracedLine>()};
    auto traced = result.lookup.reader->read(result.lookup.product_line);
    if (traced) {
        result.outcome = *traced;
    } else {
        result.outcome = std::unexpected(traced.error().message);
    }
    return result;
}

// A revision's product summarised after a change.
hub::ProductBuildResult build_product(hub::ProductBuildRequest request) {
    // The summary is made from the request by reference before either return moves the request
    // into the result. Moving it earlier would leave nothing to summarise.
    auto summary = job::summarize_product(request.input, request.settings);
    if (!summary)
        return hub::ProductBuildResult{std::move(request), std::unexpected(hub::JobRequestError(summary.error()))};
    return hub::ProductBuildResult{std::move(request), std::move(*summary)};
}

// A revision's product made and kept in the program store before a start.
hub::ProgramPreparationResult prepare_product(hub::ProgramPreparationRequest request, job::ProgramStore& programs) {
    // As in build_product, the input is read before the request is moved. The store keeps the
    // program made here, and the result carries what the store gave back for it.
    auto stored = job::prepare_product_program(job::product_inputs(request.input), programs, request.checksum);
    if (!stored)
        return hub::ProgramPreparationResult{std::move(request), std::unexpected(hub::JobRequestError(stored.error()))};
    return hub::ProgramPreparationResult{std::move(request), std::move(*stored)};
}

// The text of an analysis error as the job route reports it: a JSON string
// as it stands, any other value as its JSON text.
std::string error_text(const json::Value& error) {
    // A string error bad comes out as bad, without the quotes that write_value would put around
    // it; an object comes out as its JSON text.
    if (error.is_string()) return error.as_string();
    return json::write_value(error);
}

}  // namespace

machine::Autolevel probe_state_from_config(std::shared_ptr<machine::MachineConfigStore> config) {
    machine::Autolevel autolevel;
    {
        // The inner block limits the lock to copying the surface map. It is released before the
        // store pointer is moved into the record below, and a configuration without a map leaves
        // the default state.
        auto held = config->lock();
        if (held.config().surface_map) autolevel.state = *held.config().surface_map;
    }
    autolevel.store = std::move(config);
    autolevel.stale_reported = false;
    return autolevel;
}

// The order in the body matters: the auto-levelling record is read from the hub's own
// configuration, then the kept job is restored, and the summary is taken last so that the first
// published value already shows both.
NativeService::NativeService(NativeServiceSetup setup)
    : hub_(std::move(setup.hub)),
      pairing_(std::move(setup.pairing)),
      provider_(std::move(setup.provider)),
      sockets_(std::move(setup.sockets)),
      io_clock_(std::move(setup.io_clock)) {
    hub_.autolevel = probe_state_from_config(hub_.config);
    hub::restore_hub_jobs(hub_, std::move(setup.kept_job));
    publisher_ = ServicePublisher(hub::hub_state_summary(hub_));
}

void NativeService::before_loop() {
    // A request already waiting is offered to each app as it connects, not
    // to all of them by the first change.
    if (auto waiting = waiting_request(pairing_->pending_request())) {
        // With "r1" noted here, a later pairing change that still finds "r1" waiting makes
        // request_to_offer return nothing. Apps that connect get it from on_socket_connected
        // instead.
        last_offered_ = waiting->request_id;
    } else {
        last_offered_.reset();
    }
}

namespace {

// While the machine is brought to a stop for the server's end, only what
// reports or follows from it is applied: the port's events and the results
// of the work they start. A request that would open, write or start
// something is let go unanswered; its app is being disconnected.
bool applies_while_stopping(const ServiceMessage& message) {
    // The list names what is dropped, so a message type added later is applied during the stop
    // unless it is added here. SocketGone and finished results still pass; PortOpened does not, so
    // no new link is made while the old one closes.
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            return !(std::is_same_v<M, message::SocketConnected> || std::is_same_v<M, message::ListPorts> ||
                     std::is_same_v<M, message::OpenPort> || std::is_same_v<M, message::ClosePort> ||
                     std::is_same_v<M, message::ForgetMachine> || std::is_same_v<M, message::Command> ||
                     std::is_same_v<M, message::Write> || std::is_same_v<M, message::CreateJob> ||
                     std::is_same_v<M, message::JobRequest> || std::is_same_v<M, message::PortOpened>);
        },
        message);
}

}  // namespace

// The stop filter comes before the dispatch, so no handler has to check stopping_machine_ itself.
// The chain of type tests has no final else: a new message type without a branch compiles and does
// nothing.
void NativeService::handle_service_message(ServiceMessage message) {
    if (stopping_machine_ && !applies_while_stopping(message)) return;
    std::visit(
        [this](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, message::SocketConnected>) {
                on_socket_connected(std::move(m));
            } else if constexpr (std::is_same_v<M, message::SocketGone>) {
                on_socket_gone(std::move(m));
            } else if constexpr (std::is_same_v<M, message::ListPorts>) {
                // The job gets the list operation, the socket id and the inbox by value, not this.
                // The answer is handled in on_ports_listed, back on the service's side.
                start_blocking_job([list = provider_.list, socket_id = std::move(m.socket_id), inbox = hub_.inbox] {
                    run_port_list_job(*list, socket_id, inbox);
                });
            } else if constexpr (std::is_same_v<M, message::OpenPort>) {
                // The hub decides whether a port has to be opened now. Only when it returns a port
                // and options does the slow part start.
                if (auto open = hub::hub_open_port(hub_, std::move(m))) {
                    start_port_open(std::move(open->port), std::move(open->options));
                }
            } else if constexpr (std::is_same_v<M, message::ClosePort>) {
                hub::hub_close_port(hub_, std::move(m));
            } else if constexpr (std::is_same_v<M, message::ForgetMachine>) {
                hub::hub_forget_machine(hub_, std::move(m));
            } else if constexpr (std::is_same_v<M, message::Command>) {
                hub::hub_command(hub_, std::move(m));
            } else if constexpr (std::is_same_v<M, message::Write>) {
                hub::hub_write(hub_, std::move(m));
            } else if constexpr (std::is_same_v<M, message::CreateJob>) {
                accept_job_create(std::move(m));
            } else if constexpr (std::is_same_v<M, message::JobRequest>) {
                hub::hub_job_request(hub_, std::move(m));
            } else if constexpr (std::is_same_v<M, message::ProductBuilt>) {
                // The result arrives behind a pointer, and a null one is skipped, as in the other
                // branches that carry a result pointer.
                if (m.result) hub::hub_on_product_built(hub_, std::move(*m.result));
            } else if constexpr (std::is_same_v<M, message::ProgramPrepared>) {
                if (m.result) hub::hub_on_program_prepared(hub_, std::move(*m.result));
            } else if constexpr (std::is_same_v<M, message::ProgramAnalysed>) {
                if (m.result) hub::hub_on_program_analysed(hub_, std::move(*m.result));
            } else if constexpr (std::is_same_v<M, message::MachineSettingsChanged>) {
                emit_machine_settings(std::move(m.settings));
            } else if constexpr (std::is_same_v<M, message::ToolChanged>) {
                push_tool_change_settings();
            } else if constexpr (std::is_same_v<M, message::JobEvent>) {
                // The event is copied for each socket because several receive it; moving it would
                // leave the second socket an emptied value.
                for (const auto& id : connected_socket_ids()) emit_to_socket(id, "job:event", m.event);
            } else if constexpr (std::is_same_v<M, message::PairingChanged>) {
                on_pairing_changed();
            } else if constexpr (std::is_same_v<M, message::PortOpened>) {
                on_port_opened(std::move(m));
            } else if constexpr (std::is_same_v<M, message::PortsListed>) {
                on_ports_listed(std::move(m));
            } else if constexpr (std::is_same_v<M, message::ControllerEvent>) {
                on_controller_event(std::move(m));
            } else if constexpr (std::is_same_v<M, message::EstimateReady>) {
                hub::apply_estimate(hub_, m.request, std::move(m.estimate));
            } else if constexpr (std::is_same_v<M, message::ResumePlanned>) {
                if (m.result) hub::hub_on_resume_planned(hub_, std::move(*m.result));
            } else if constexpr (std::is_same_v<M, message::RunProvenance>) {
                if (m.result) hub::hub_on_run_provenance(hub_, std::move(*m.result));
            } else if constexpr (std::is_same_v<M, message::SuspendQuery>) {
                m.reply.send(hub::hub_suspend_query(hub_));
            } else if constexpr (std::is_same_v<M, message::HostSuspended>) {
                hub::hub_on_host_suspended(hub_, m.suspended);
                // The reply goes out after the hub has taken in the change, so whoever waits for
                // it knows that the new suspend state is already applied.
                m.reply.send(std::monostate{});
            }
        },
        std::move(message));
}

// ---------------------------------------------------------------------------
// Sockets and pairing

void NativeService::emit_to_socket(std::string_view socket_id, std::string_view event, json::Value argument) {
    // An unknown id or an empty handle is skipped quietly, since a socket can go while messages
    // about it are still queued. The event is sent at once and does not pass through hub_.outbox,
    // which is delivered only in after_wake.
    auto found = hub_.socket_handles.find(socket_id);
    if (found == hub_.socket_handles.end() || !found->second) return;
    json::Array args;
    args.push_back(std::move(argument));
    sockets_.emit(*found->second, event, std::move(args));
}

// Returns copies of the ids, so a caller can loop over them without holding an iterator into the
// socket table while it emits.
std::vector<std::string> NativeService::connected_socket_ids() const {
    std::vector<std::string> ids;
    ids.reserve(hub_.socket_handles.size());
    for (const auto& [id, handle] : hub_.socket_handles) ids.push_back(id);
    return ids;
}

void NativeService::on_socket_connected(message::SocketConnected message) {
    // The device may have been revoked after the socket was admitted and
    // before this message came: the sweep of that change did not see it.
    const auto paired = pairing_->paired_devices();
    // Pairing is checked again against the current device list. A socket refused here has entered
    // neither table, so there is nothing for on_socket_gone to erase later.
    const bool still_paired = std::ranges::any_of(
        paired, [&](const pairing::PairedDevice& device) { return device.device_id == message.socket.device_id; });
    if (!still_paired) {
        machine::service_log()->info("closing the connection of a revoked device");
        if (message.handle) sockets_.disconnect(*message.handle);
        return;
    }
    // The id is copied because message.socket is moved into the hub below and the id is needed
    // once more for the pairing offer.
    const std::string id = message.socket.socket_id;
    // Handle and device are entered together and before the hub is told, so the handle can already
    // be found when something is sent to the new socket. The two tables must keep the same ids:
    // revoked_sockets sees only sockets listed in socket_devices_.
    hub_.socket_handles[id] = std::move(message.handle);
    socket_devices_[id] = message.socket.device_id;
    hub::hub_on_socket_connected(hub_, std::move(message.socket));
    if (auto waiting = waiting_request(pairing_->pending_request())) {
        // Goes to the new socket alone and leaves last_offered_ as it is, because the other apps
        // have had this offer already.
        emit_to_socket(id, "pair:request", sockets_.pairing_offer(*waiting));
    }
}

void NativeService::on_socket_gone(message::SocketGone message) {
    hub_.socket_handles.erase(message.socket_id);
    socket_devices_.erase(message.socket_id);
    hub::hub_on_socket_gone(hub_, message.socket_id);
}

// Only asks for the disconnect. The table entries stay until the SocketGone message that follows
// removes them.
void NativeService::close_revoked(std::string_view socket_id) {
    machine::service_log()->info("closing the connection of a revoked device");
    auto found = hub_.socket_handles.find(socket_id);
    if (found != hub_.socket_handles.end() && found->second) sockets_.disconnect(*found->second);
}

void NativeService::on_pairing_changed() {
    // Works on a list of ids built beforehand, so closing sockets cannot disturb a walk over
    // socket_devices_.
    for (const auto& id : revoked_sockets(socket_devices_, pairing_->paired_devices())) close_revoked(id);
    if (auto offer = request_to_offer(last_offered_, pairing_->pending_request())) {
        // The payload is built once and copied per socket, so every app is offered identical JSON.
        const json::Value payload = sockets_.pairing_offer(*offer);
        for (const auto& id : connected_socket_ids()) emit_to_socket(id, "pair:request", payload);
    }
}

// ---------------------------------------------------------------------------
// Ports

void NativeService::on_ports_listed(message::PortsListed message) {
    if (!message.outcome) {
        machine::service_log()->error("cannot list the serial ports: {}", machine::describe_io_error(message.outcome.error()));
        return;
    }
    // The open and the remembered port are read when the list arrives, not when it was asked for,
    // so a port opened in between is reported as it stands now.
    std::optional<machine::KnownPort> open;
    if (hub_.open_port) open = machine::KnownPort{hub_.open_port->port, hub_.open_port->options.baudrate};
    std::optional<machine::KnownPort> remembered;
    if (auto connection = machine::remembered_connection(*hub_.config)) {
        remembered = machine::KnownPort{connection->port, connection->options.baudrate};
    }
    auto answer = machine::port_info_list(*message.outcome, open, remembered, machine::network_machines_copy(*hub_.config));
    hub::queue_emit_to_socket(hub_, message.socket_id, "serialport:list", json::Array{json::Value(std::move(answer))});
}

void NativeService::start_port_open(std::string port, machine::PortOpenOptions options) {
    // An unsupported controller type never reaches the pool. The failure takes the same route as a
    // failed open, through hub_on_port_opened, so the hub has one place where an open ends.
    if (!machine::is_grbl_controller_type(options.controller_type)) {
        std::string failure = machine::unsupported_controller_text(options.controller_type);
        hub::hub_on_port_opened(hub_, std::move(port), std::move(options), std::move(failure));
        return;
    }
    // The lambda is mutable because it moves its captured port and options on into the job; const
    // captures would be copied instead.
    start_blocking_job([open = provider_.open, port = std::move(port), options = std::move(options),
                        inbox = hub_.inbox]() mutable { run_port_open_job(*open, std::move(port), std::move(options), inbox); });
}

void NativeService::on_port_opened(message::PortOpened message) {
    cc::ToolChangeOptions tool_change;
    // The tool change settings are read only for a port that did open, and at this moment, so a
    // change made while the port was opening is included.
    if (message.outcome) tool_change = machine::tool_change_settings(*hub_.config);
    // The link is made from the message before its port and options are moved into the hub call
    // below; swapping the two lines would hand over emptied fields.
    machine::OpenOutcome outcome = link_opened_port(link_counter_, message, std::move(tool_change), hub_.inbox, io_clock_);
    hub::hub_on_port_opened(hub_, std::move(message.port), std::move(message.options), std::move(outcome));
}

void NativeService::on_controller_event(message::ControllerEvent message) {
    hub::hub_on_controller_event(hub_, message.link_id, std::move(message.update));
    // Applying an event can leave an open waiting in the hub. It is moved out and the field reset
    // before the start, since a moved-from optional still counts as set and the next event would
    // start it again. The reset also has to come first because start_port_open may call back into
    // the hub directly.
    if (hub_.open_to_start) {
        auto open = std::move(*hub_.open_to_start);
        hub_.open_to_start.reset();
        start_port_open(std::move(open.port), std::move(open.options));
    }
}

// ---------------------------------------------------------------------------
// Jobs and settings

void NativeService::accept_job_create(message::CreateJob message) {
    // Moves the reply out of the message, so it may run once at most; each use below returns
    // straight away.
    auto refuse = [&](std::uint16_t status, std::string text) {
        message.reply.send(std::unexpected(HttpRefusal{status, std::move(text)}));
    };
    if (message.port.empty()) return refuse(400, "No port specified");
    // The port named must be the one that is open: with "A" open, a request for "B" gets 400, the
    // same as with no port open.
    if (!hub_.open_port || hub_.open_port->port != message.port) return refuse(400, "Controller not found");
    // One snapshot serves both the refusal check and the planner settings below, so both judge the
    // same controller state.
    const machine::ControllerSnapshot snapshot = hub::read_controller_snapshot(hub_);
    if (auto refusal = machine::classify_command(snapshot.all_acknowledged, snapshot.workflow, "job:create")) {
        return refuse(409, std::string(cc::command_refusal_message(*refusal)));
    }
    if (!message.program) return refuse(500, "Failed to load G-code: the program is gone");

    // The hub answers once the analysis is back: error first, data second.
    Acknowledgement reply = [answer = std::move(message.reply)](json::Array args) mutable {
        // The argument list is [error, data]. An empty list or a null error counts as success:
        // [null, x] answers x and [null] answers JSON null. An error string bad answers 500 with
        // "Failed to load G-code: bad".
        const json::Value* error = args.empty() ? nullptr : &args[0];
        if (error == nullptr || error->is_null()) {
            answer.send(args.size() > 1 ? std::move(args[1]) : json::Value(nullptr));
        } else {
            answer.send(std::unexpected(HttpRefusal{500, fmt::format("Failed to load G-code: {}", error_text(*error))}));
        }
    };
    // The reply now travels in the requester, so refuse must not be used from here on. A context
    // that is not an object, such as null, becomes an empty object, so later stages can rely on
    // the type.
    hub::ProgramAnalysisRequest request{
        .program = *message.program,
        .job_name = std::move(message.job_name),
        .device = std::move(message.device),
        .context = message.context.is_object() ? std::move(message.context) : json::Value(json::Object{}),
        .settings = hub::hub_planner_settings(hub_, snapshot),
        .requester = hub::JobRequester{std::nullopt, "job:create", std::move(reply)},
        .port = message.port,
    };
    // Only queued here; start_work hands it to the pool when after_wake runs.
    hub_.work.program_analyses.push_back(std::move(request));
}

void NativeService::emit_machine_settings(json::Value settings) {
    hub::queue_emit(hub_, hub::EveryConnectedSocket{}, "machine:settings", json::Array{std::move(settings)});
    // Tool change options come from the same configuration, so a settings change is passed on to
    // the controller as well as to the apps.
    push_tool_change_settings();
}

void NativeService::push_tool_change_settings() {
    // Without an open port there is no one to tell, and nothing is lost: on_port_opened reads the
    // settings afresh for the next link.
    if (!hub_.open_port) return;
    auto options = machine::tool_change_settings(*hub_.config);
    std::vector<cc::ControllerCommand> commands;
    commands.emplace_back(cc::command::SetToolChangeOptions{std::move(options)});
    hub::send_controller_commands(hub_, hub::CommandOrigin{}, std::move(commands));
}

// ---------------------------------------------------------------------------
// After every message and every tick

void NativeService::start_work() {
    // Takes all the lists and leaves empty ones, so an entry is started once and a later wake
    // cannot repeat it.
    auto work = std::exchange(hub_.work, hub::WorkLists{});
    // Capturing this reference by value copies the inbox itself, so a job does not depend on the
    // hub still being there.
    const ServiceInbox& inbox = hub_.inbox;
    if (work.run_progress && hub_.run_progress) {
        start_blocking_job([progress = hub_.run_progress, save = std::move(*work.run_progress)] {
            progress->save(save.ticket, save.run);
        });
    }
    for (auto& run : work.finished_runs) {
        // Each run gets a job of its own, with shared ownership of the history and the progress
        // file so that both outlive the wait in the pool.
        start_blocking_job([history = hub_.history, progress = hub_.run_progress, run = std::move(run)]() mutable {
            record_finished_runs(*history, progress.get(), std::move(run));
        });
    }
    for (auto& request : work.resume_plans) {
        start_blocking_job([inbox, request = std::move(request)]() mutable {
            // The provenance is read first and the request moved into the result afterwards,
            // because the query lies inside the request.
            auto outcome = machine::read_run_provenance(request.query);
            send_to_service(inbox, message::ResumePlanned{std::make_unique<hub::ResumePlanResult>(
                                       hub::ResumePlanResult{std::move(request), std::move(outcome)})});
        });
    }
    for (auto& lookup : work.provenance_lookups) {
        start_blocking_job([inbox, lookup = std::move(lookup)]() mutable {
            send_to_service(inbox, message::RunProvenance{std::make_unique<hub::RunProvenanceResult>(
                                       look_up_provenance(std::move(lookup)))});
        });
    }
    for (auto& request : work.program_analyses) {
        start_blocking_job([inbox, programs = hub_.programs, request = std::move(request)]() mutable {
            send_to_service(inbox, message::ProgramAnalysed{std::make_unique<hub::ProgramAnalysisResult>(
                                       analyse(std::move(request), *programs))});
        });
    }
    for (auto& request : work.product_builds) {
        start_blocking_job([inbox, request = std::move(request)]() mutable {
            send_to_service(inbox, message::ProductBuilt{std::make_unique<hub::ProductBuildResult>(
                                       build_product(std::move(request)))});
        });
    }
    for (auto& request : work.program_preparations) {
        start_blocking_job([inbox, programs = hub_.programs, request = std::move(request)]() mutable {
            send_to_service(inbox, message::ProgramPrepared{std::make_unique<hub::ProgramPreparationResult>(
                                       prepare_product(std::move(request), *programs))});
        });
    }
    // One slot instead of a list: a request stored before this point replaces the one before it,
    // so only the latest is estimated. Emptying the slot keeps the next wake from starting it
    // again.
    if (auto pending = std::exchange(hub_.run_estimate.pending, std::nullopt)) {
        start_blocking_job([inbox, request = std::move(*pending)]() mutable {
            auto ready = machine::estimate_program_time(request.generation, stored_program(request.program), request.settings);
            send_to_service(inbox, message::EstimateReady{ready.request, std::move(ready.estimate)});
        });
    }
}

// watch_run goes first so that any work or messages it leaves go out in this same wake.
void NativeService::after_wake() {
    hub::watch_run(hub_);
    start_work();
    sockets_.deliver(hub_.outbox.take(), hub_.socket_handles);
    publisher_.publish_summary(hub::hub_state_summary(hub_));

    // The key names the state the view is made from: the loaded program's hash, if there is one,
    // and the counter of job changes. The view comes as a function, so its copies are made only if
    // the publisher calls it.
    ServicePublisher::ViewKey key;
    if (hub_.loaded_program) key.program_sha256 = hub_.loaded_program->program.sha256();
    key.job_changes = hub_.job_changes;
    publisher_.publish_loaded_job(key, [this] {
        LoadedJobView view;
        if (hub_.loaded_job) {
            LoadedJobView::Job job;
            // The view gets copies in new shared objects, so a reader can keep them while the hub
            // goes on changing its own job and store.
            job.revision = hub::clone_job_revision(hub_);
            job.source = std::make_shared<job::ProgramHandle>(hub_.loaded_job->source_program);
            job.store = std::make_shared<job::JobStore>(hub_.job_store);
            if (hub_.loaded_job->product_program) {
                job.product = std::make_shared<job::ProgramHandle>(*hub_.loaded_job->product_program);
            }
            view.job = std::move(job);
        }
        // Set apart from the job above, since a program can be loaded at the port with or without
        // a loaded job.
        if (hub_.loaded_program) view.port_program = std::make_shared<job::ProgramHandle>(hub_.loaded_program->program);
        return view;
    });

    std::optional<std::string> open;
    if (hub_.open_port) open = hub_.open_port->port;
    publisher_.publish_open_port(std::move(open));
}

// The link pointer is borrowed from the hub's open port and must not be kept past that port's
// closing. A port entry without a link counts as not open.
std::optional<ServiceCore::OpenLink> NativeService::open_link() {
    if (!hub_.open_port || !hub_.open_port->link) return std::nullopt;
    return OpenLink{hub_.open_port->port, hub_.open_port->link.get()};
}

bool NativeService::stop_machine() {
    auto open = open_link();
    if (!open) return false;
    // Set before the hub and the link are told, so requests that come in during the stop are
    // dropped already. With no open link the function has returned false and the flag stays off.
    stopping_machine_ = true;
    hub::hub_on_server_ending(hub_);
    open->link->stop_machine_and_close();
    return true;
}

void NativeService::apply_late(ServiceMessage message) {
    // Only the port's own reports still matter: its end finishes a run that
    // was going on. No other request is served any more.
    if (auto* event = std::get_if<message::ControllerEvent>(&message)) {
        // Calls the hub directly and not on_controller_event, which could start a waiting open on
        // a port when the server is ending.
        hub::hub_on_controller_event(hub_, event->link_id, std::move(event->update));
    }
}

// Collects the last recording work as a function that holds only shared pointers and the runs, so
// it does not need the service itself.
std::move_only_function<void()> NativeService::final_work() {
    auto runs = std::exchange(hub_.work.finished_runs, {});
    auto progress = hub_.run_progress;
    // An empty function means there is nothing to do, and the caller has to test for it. No
    // finished runs but 2 waiting in the progress file still gives a function.
    if (runs.empty() && !(progress && hub_.history && progress->waiting_count() > 0)) return {};
    return [history = hub_.history, progress = std::move(progress), runs = std::move(runs)]() mutable {
        // Finished runs go first: one whose record fails here joins the waiting ones and gets a
        // second try below.
        for (auto& run : runs) record_finished_runs(*history, progress.get(), std::move(run));
        if (!progress) return;
        // The last try for the runs that wait for their record; what still
        // fails stays in the progress file, for the next start.
        (void)progress->record_waiting(*history);
        // Counted after the last try, so the warning names only what is really left over.
        if (const auto left = progress->waiting_count(); left > 0) {
            machine::service_log()->warn("{} jobs are not recorded; the next start records the first from {}",
                                         left, progress->path().string());
        }
    };
}

asio::awaitable<void> run_native_service(std::unique_ptr<NativeService> service, ServiceInboxReceiver inbox,
                                         ShutdownReceiver shutdown, ServiceLoopOptions options) {
    // However the task ends, the handles the service drops with it leave
    // their programs for the next start (this local goes before `service`).
    struct KeepPrograms {
        // A shared pointer of its own, so the store is still there when the destructor runs,
        // however the task ends.
        std::shared_ptr<job::ProgramStore> programs;
        ~KeepPrograms() {
            if (programs) job::stop_removing_programs(*programs);
        }
    } keep{service->hub().programs};
    // The service is passed by reference and stays owned by this coroutine's frame, which lives
    // until the awaited task has finished.
    co_await native_service_task(*service, std::move(inbox), std::move(shutdown), std::move(options));
}

}  // namespace tessaline::native
