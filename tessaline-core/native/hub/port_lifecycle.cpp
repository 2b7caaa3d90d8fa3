// The one machine port of native mode: at most one port is open and at most
// one open runs at a time. Opening itself runs on the blocking pool and
// comes back as the port-opened report; a close comes back as the port's end
// (port_events.cpp).

#include "native/hub/hub.hpp"

#include "native/hub/hub_log.hpp"
#include "config_file.hpp"
#include "logging/logging.hpp"
#include "machine/config/connection.hpp"
#include "native/hub/jobs/job_runner.hpp"

#include <cnc/controller/controller_error.hpp>
#include <fmt/format.h>

#include <variant>

namespace tessaline::hub {

namespace {

// Refuses both a close and a reopen at another baud rate, since either would cut the link under a
// running job.
constexpr std::string_view kJobInProgress = "A job is in progress. Stop it first.";

json::Value port_change(bool inuse, std::string_view port) {
    json::Object change;
    change.insert_or_assign("inuse", json::Value(inuse));
    change.insert_or_assign("port", json::Value(port));
    return json::Value(std::move(change));
}

// Null tells the caller the request succeeded. The acknowledgement is emptied before it is called,
// so a second answer through the same variable does nothing, and an empty one is passed over.
void answer_null(Acknowledgement& ack) {
    if (ack) std::exchange(ack, nullptr)(json::Array{json::Value()});
}

// The failure counterpart of answer_null: the text is the reason, and the acknowledgement is used
// up in the same way.
void answer_text(Acknowledgement& ack, std::string_view text) {
    if (ack) std::exchange(ack, nullptr)(json::Array{json::Value(text)});
}

// Without a config file there is no remembered connection to draw on, hence the nullopt: the app's
// own options are all there is.
machine::PortOpenOptions resolve_options(Hub& hub, std::string_view port, const json::Value& options) {
    if (hub.config) return machine::open_options_from_config(*hub.config, port, options);
    return machine::connection_to_json(port, options, std::nullopt);
}

}  // namespace

// Returns a request only when a new open has to be started; nullopt means the message was refused,
// joined to the open port, queued behind a running open or turned into a reopen. The order of the
// checks matters: once another port is ruled out, every later branch may take the open or pending
// port to be the one asked for.
std::optional<OpenRequest> hub_open_port(Hub& hub, native::message::OpenPort message) {
    const auto& port = message.port;
    const std::string* other = nullptr;
    if (hub.open_port && hub.open_port->port != port) other = &hub.open_port->port;
    if (!other && hub.pending_open && hub.pending_open->port != port) other = &hub.pending_open->port;
    if (other) {
        const auto text = fmt::format("This server already drives the machine on {}. Close it first.", *other);
        // Without a socket there is no app to notify, so only the acknowledgement carries the
        // refusal.
        if (message.socket) {
            reject_request(hub, message.socket, port, "open", text, std::move(message.ack));
        } else {
            answer_text(message.ack, text);
        }
        return std::nullopt;
    }

    // Only an app that names a baud rate can cause a reopen; one that names none joins at the rate
    // in use. With the port open at 115200, a request for 250000 closes and reopens it, while one
    // for 115200 falls through to the join below.
    if (hub.open_port && message.options.is_object() && message.options.find("baudrate") != nullptr) {
        auto& open = *hub.open_port;
        auto wanted = machine::connection_to_json(port, message.options, machine::RememberedConnection{port, open.options});
        if (wanted.baudrate != open.options.baudrate) {
            if (job_in_progress(read_controller_snapshot(hub))) {
                reject_request(hub, message.socket, port, "open", kJobInProgress, std::move(message.ack));
                return std::nullopt;
            }
            record_intent(hub, message.socket, "open", std::nullopt);
            hub_event_log()->info("opening {} again at {} baud", port, wanted.baudrate);
            // Stored before the close is asked for, because the reopen is carried out by
            // on_port_ended: it turns this record into the pending open and the request to start.
            // The acknowledgement travels along and is answered when that open succeeds or fails.
            hub.pending_reopen = PendingReopen{port, std::move(message.socket), std::move(message.ack), std::move(wanted)};
            open.close_asked = true;
            open.link->close();
            return std::nullopt;
        }
    }

    // Reached by joins, waits and new opens alike. Refusals have returned by now, and a reopen has
    // recorded its own intent.
    record_intent(hub, message.socket, "open", std::nullopt);

    if (hub.open_port) {
        // The app is joined to the port as it is open, whatever controller it
        // names: one that is not Grbl gets Grbl, which the log says.
        if (const auto* type = message.options.is_object() ? message.options.find("controllerType") : nullptr;
            type && type->is_string() && !type->as_string().empty() && !is_grbl_family_controller(type->as_string())) {
            hub_event_log()->warn("an app opens {} as {}: only the Grbl family is driven, and {} stays open as Grbl",
                                  port, type->as_string(), port);
        }
        // The port's state is queued for the socket before its request is answered.
        if (message.socket) join_port(hub, message.socket->socket_id);
        answer_null(message.ack);
        return std::nullopt;
    }
    // The open under way keeps the options of the request that started it; those of a later
    // waiter, baud rate included, are not looked at.
    if (hub.pending_open) {
        hub.pending_open->waiters.push_back(OpenWaiter{std::move(message.socket), std::move(message.ack)});
        return std::nullopt;
    }
    // The pending open is recorded before the request is handed out, since hub_on_port_opened
    // accepts a report only if it matches this record. The options are copied into the record and
    // moved into the request.
    auto options = resolve_options(hub, port, message.options);
    std::vector<OpenWaiter> waiters;
    waiters.push_back(OpenWaiter{std::move(message.socket), std::move(message.ack)});
    hub.pending_open = PendingOpen{port, options, std::move(waiters)};
    return OpenRequest{port, std::move(options)};
}

// Applies the outcome of an open that ran elsewhere. On failure each waiter is told and no port
// becomes open. On success the port state is set up completely before any waiter joins, because
// join_port reads it.
void hub_on_port_opened(Hub& hub, std::string port, machine::PortOpenOptions options, machine::OpenOutcome outcome) {
    if (!hub.pending_open || hub.pending_open->port != port) {
        // Nobody asked for this port (any longer): a link it brought is let go at once.
        if (auto* bundle = std::get_if<machine::LinkBundle>(&outcome); bundle && bundle->link) bundle->link->close();
        return;
    }
    // Taken out of the hub before the outcome is looked at, so that no open stays pending on
    // either path and a failed port can be asked for again.
    auto pending = std::move(*hub.pending_open);
    hub.pending_open.reset();

    if (auto* error = std::get_if<std::string>(&outcome)) {
        hub_event_log()->warn("cannot open {}: {}", port, *error);
        for (auto& waiter : pending.waiters) {
            if (waiter.socket) {
                json::Object failed;
                failed.insert_or_assign("err", json::Value(*error));
                failed.insert_or_assign("port", json::Value(port));
                queue_emit_to_socket(hub, waiter.socket->socket_id, "serialport:error",
                                     json::Array{json::Value(std::move(failed))});
            }
            answer_text(waiter.ack, *error);
        }
        return;
    }

    auto& bundle = std::get<machine::LinkBundle>(outcome);
    hub_event_log()->info("opened {} at {} baud", port, options.baudrate);
    // A connection that cannot be saved is only logged, and the port still opens. This has to come
    // before the options are moved into the opened port.
    if (hub.config) {
        if (auto saved = machine::remember_connection(*hub.config, port, options); !saved) {
            hub_event_log()->warn("cannot remember the machine's connection: {}", saved.error().chain());
        }
    }
    // Clears what the previous port left behind, such as its settings cache and firmware identity,
    // which join_port would otherwise send as this port's own.
    hub.port_events = PortEventState{};
    OpenedPort opened;
    opened.port = port;
    opened.options = std::move(options);
    opened.link = std::move(bundle.link);
    opened.snapshot = std::move(bundle.snapshot);
    // Messages from the I/O thread are matched against this id, and those of any other link are
    // dropped.
    opened.link_id = bundle.link_id;
    hub.open_port = std::move(opened);

    // Goes to every connected socket, not just the waiters, so that other apps also see the port
    // is in use.
    queue_emit(hub, EveryConnectedSocket{}, "serialport:change", json::Array{port_change(true, port)});
    for (auto& waiter : pending.waiters) {
        if (waiter.socket) join_port(hub, waiter.socket->socket_id);
        answer_null(waiter.ack);
    }
    // Comes after the joins, so the waiters are already recipients of anything the load sends to
    // the port.
    load_job_program_on_open(hub, port);
}

// Only asks the link to close. The port stays open in the hub until on_port_ended handles the
// link's end, and the acknowledgement waits until then.
void hub_close_port(Hub& hub, native::message::ClosePort message) {
    const auto& port = message.port;
    if (!hub.open_port || hub.open_port->port != port) {
        const auto text = fmt::format("Serial port \"{}\" not accessible", port);
        hub_event_log()->error("{}", text);
        answer_text(message.ack, text);
        return;
    }
    const std::optional<AppSocket> socket(std::move(message.socket));
    if (job_in_progress(read_controller_snapshot(hub))) {
        reject_request(hub, socket, port, "close", kJobInProgress, std::move(message.ack));
        return;
    }
    record_intent(hub, socket, "close", std::nullopt);
    // A failure to forget is logged and does not hold up the close.
    if (hub.config) {
        if (auto forgotten = machine::forget_connection_on_close(*hub.config, port); !forgotten) {
            hub_event_log()->warn("cannot forget the machine's connection: {}", forgotten.error().chain());
        }
    }
    auto& open = *hub.open_port;
    // Kept with the port and answered with null once it has ended. A second close in the meantime
    // simply adds another waiter.
    if (message.ack) open.close_waiters.push_back(std::move(message.ack));
    open.close_asked = true;
    open.link->close();
}

// Removes a remembered connection without touching any link, which is why the open port is refused
// here. Without a config file nothing is remembered, so the request counts as done.
void hub_forget_machine(Hub& hub, native::message::ForgetMachine message) {
    const auto& port = message.port;
    const std::optional<AppSocket> socket(std::move(message.socket));
    if (hub.open_port && hub.open_port->port == port) {
        reject_request(hub, socket, port, "forget", "Disconnect from this machine before removing it.",
                       std::move(message.ack));
        return;
    }
    record_intent(hub, socket, "forget", std::nullopt);
    if (!hub.config) {
        answer_null(message.ack);
        return;
    }
    if (auto forgotten = machine::forget_connection(*hub.config, port); !forgotten) {
        const auto text = forgotten.error().chain();
        hub_event_log()->warn("cannot forget {}: {}", port, text);
        answer_text(message.ack, text);
        return;
    }
    answer_null(message.ack);
}

// Sends an app's raw text to the controller. Realtime commands skip the check against the workflow
// and outstanding acknowledgements, as they must get through while a program runs. The message has
// no acknowledgement, so a refusal passes an empty one.
void hub_write(Hub& hub, native::message::Write message) {
    const std::string_view event = message.newline ? "writeln" : "write";
    if (!check_open_port(hub, message.port, event)) return;
    const std::optional<AppSocket> socket(std::move(message.socket));
    const bool realtime = is_realtime_command(message.data);
    if (!realtime) {
        const auto snapshot = read_controller_snapshot(hub);
        if (auto refusal = machine::classify_raw_write(snapshot.all_acknowledged, snapshot.workflow, message.data)) {
            reject_request(hub, socket, message.port, event, cc::command_refusal_message(*refusal), {});
            return;
        }
    }
    record_intent(hub, socket, event, std::nullopt);
    hub.last_manual_activity_at = hub.clock();
    auto bytes = text_to_port_bytes(message.data);
    // A realtime command gets no line end even from "writeln", while an ordinary "G0 X1" grows
    // from five bytes to six.
    if (message.newline && !realtime) bytes.push_back('\n');
    std::vector<cc::ControllerCommand> commands;
    commands.emplace_back(cc::command::WriteRaw{std::move(bytes)});
    // The origin has no request ids but names the socket, so a late refusal still reaches the app
    // that wrote.
    send_over_link(hub, HubRequest{std::move(commands), CommandOrigin{std::string(event), {}, socket->socket_id},
                                   std::move(message.data)});
}

// The events that tell of a port's end, in the order on_port_ended queues them. Both carry "inuse"
// false.
std::array<EventArgs, 2> port_close_events(std::string_view port) {
    return {EventArgs{"serialport:close", json::Array{port_change(false, port)}},
            EventArgs{"serialport:change", json::Array{port_change(false, port)}}};
}

// Lets an app send a single byte above 0x7F, as Grbl's extended realtime commands need, by writing
// it as one character. Only a text that is exactly that character is converted; longer texts keep
// their UTF-8 bytes.
std::vector<std::uint8_t> text_to_port_bytes(std::string_view text) {
    // One character from U+0080 to U+00FF is two bytes of UTF-8, lead 0xC2 or 0xC3.
    if (text.size() == 2) {
        // Plain char may be signed, and a negative value would never equal 0xC2 or 0xC3.
        const auto lead = static_cast<unsigned char>(text[0]);
        const auto next = static_cast<unsigned char>(text[1]);
        if ((lead == 0xC2 || lead == 0xC3) && (next & 0xC0) == 0x80) {
            // The lead gives the top two bits and the next byte the lower six: 0xC2 0x85 becomes
            // 0x80 | 0x05 = 0x85, and 0xC3 0xA9 becomes 0xC0 | 0x29 = 0xE9.
            return {static_cast<std::uint8_t>(((lead & 0x03) << 6) | (next & 0x3F))};
        }
    }
    return {text.begin(), text.end()};
}

}  // namespace tessaline::hub
