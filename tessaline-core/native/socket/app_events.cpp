/*
 * Connects an app socket to the service inbox. The middleware authenticates the first request and
 * stores the paired device in the socket's extensions; the connection handler builds the socket's
 * identity from it and registers one handler for each table entry. A handler translates its event
 * into a ServiceMessage and posts it with a token from the socket's gate, which pauses reading
 * while too many messages wait. The handlers of one socket share a single SocketEvents, and so one
 * gate.
 */
#include "native/socket/app_events.hpp"

#include "http/auth.hpp"
#include "native/socket/app_reply.hpp"
#include "native/socket/socket_log.hpp"
#include "pairing/service.hpp"

#include <fmt/format.h>
#include <tessaline/json/writer.hpp>

namespace tessaline::native {

namespace msg = native::message;
using native::ServiceMessage;

// Gives text for whatever the app sent: a string as it is, the number 3 as "3", an object as its
// JSON, and a missing or null argument as the empty string.
std::string argument_text(const json::Array& args, std::size_t index) {
    if (index >= args.size() || args[index].is_null()) return {};
    if (const auto* text = args[index].if_string()) return *text;
    return json::write_value(args[index]);
}

namespace {

// Moves the value out of the array, so an index can be taken this way only once; past the end it
// yields null.
json::Value argument(json::Array& args, std::size_t index) {
    return index < args.size() ? std::move(args[index]) : json::Value();
}

ServiceMessage list_ports(AppEventInput in) { return msg::ListPorts{in.socket.socket_id, std::move(in.token)}; }

ServiceMessage open_port(AppEventInput in) {
    // Anything but an object in second place becomes null, so the service need not tell a missing
    // options argument from a malformed one. Moving that element leaves the port name in the first
    // one intact.
    json::Value options = in.args.size() > 1 && in.args[1].is_object() ? std::move(in.args[1]) : json::Value();
    return msg::OpenPort{argument_text(in.args, 0), in.socket, std::move(options), std::move(in.ack),
                         std::move(in.token)};
}

ServiceMessage close_port(AppEventInput in) {
    return msg::ClosePort{in.socket, argument_text(in.args, 0), std::move(in.ack), std::move(in.token)};
}

ServiceMessage forget_machine(AppEventInput in) {
    return msg::ForgetMachine{in.socket, argument_text(in.args, 0), std::move(in.ack), std::move(in.token)};
}

ServiceMessage command(AppEventInput in) {
    json::Array rest;
    // The guard keeps the iterators within the array: five arguments leave three in rest, while
    // two or fewer leave it empty.
    if (in.args.size() > 2)
        rest.assign(std::make_move_iterator(in.args.begin() + 2), std::make_move_iterator(in.args.end()));
    return msg::Command{in.socket,        argument_text(in.args, 0), argument_text(in.args, 1),
                        std::move(rest), std::move(in.ack),         std::move(in.token)};
}

// One body serves both write events, the template argument setting the newline flag. An
// acknowledgement sent along is not passed on, so it is dropped with the input.
template <bool Newline>
ServiceMessage write(AppEventInput in) {
    return msg::Write{in.socket, argument_text(in.args, 0), argument_text(in.args, 1), Newline, std::move(in.token)};
}

// The event's name travels in the message, since all the job events share this translator and the
// service has to tell them apart. Only the first argument goes on.
ServiceMessage job_request(AppEventInput in) {
    return msg::JobRequest{in.socket, std::string(in.event), argument(in.args, 0), std::move(in.ack),
                           std::move(in.token)};
}

}  // namespace

// The connection handler registers every entry on each new socket, so an event is served once it
// has a row here. The array's size is written out and has to grow with the rows.
const std::array<AppEvent, 14> kAppEvents{{
    {"list", list_ports},
    {"open", open_port},
    {"close", close_port},
    {"forget", forget_machine},
    {"command", command},
    {"write", write<false>},
    {"writeln", write<true>},
    {"job:create", job_request},
    {"job:update", job_request},
    {"job:check", job_request},
    {"job:start", job_request},
    {"job:unload", job_request},
    {"job:resumePlan", job_request},
    {"job:startFrom", job_request},
}};

// Counts one more waiting message and returns the token that counts it down again. With a limit of
// 3, the take that goes from 2 to 3 pauses reading and a fourth changes nothing; the release from
// 4 to 3 is silent too, and the one from 3 to 2 resumes.
native::InboxToken InboxGate::take() {
    // The crossings of the limit alternate up and down, so the pauses and
    // resumes they cause balance whichever thread makes them.
    if (waiting_.fetch_add(1) + 1 == limit_) pause_();
    // The token holds the gate alive, as a message can outlast its socket's handlers in the inbox.
    // This requires the gate to be owned by a shared_ptr.
    return native::InboxToken([self = shared_from_this()] {
        if (self->waiting_.fetch_sub(1) == self->limit_) self->resume_();
    });
}

// The token is taken before the message is posted, so the count already includes a message by the
// time the service can release it.
void register_socket_event(socketio::Socket& socket, std::shared_ptr<const SocketEvents> events, AppEvent event) {
    socket.on(std::string(event.name), [events = std::move(events), event](json::Array args, socketio::Ack ack) {
        native::send_to_service(events->inbox, event.translate(AppEventInput{
                                                    events->socket,
                                                    event.name,
                                                    std::move(args),
                                                    AppReply(std::move(ack), events->handle),
                                                    events->gate->take(),
                                                }));
    });
}

std::expected<void, std::string> authenticate_socket(pairing::PairingService& pairing,
                                                     const http::Request& first_request,
                                                     socketio::Extensions& extensions) {
    auto token = http::token_from_socket_request(first_request.target, first_request.headers);
    // A missing token and an unknown one give the same answer, so the client cannot tell which it
    // was.
    if (!token) return std::unexpected("Unauthorized");
    auto device = pairing::authenticate_token(pairing, *token);
    if (!device) return std::unexpected("Unauthorized");
    // The stored copy is what the connection handler and the owner lookup read later.
    extensions.set(pairing::clone_paired_device(*device));
    return {};
}

void socket_connection_handler(const native::ServiceInbox& inbox, socketio::Socket& socket, std::size_t max_waiting) {
    const auto* device = socket.extensions().get<pairing::PairedDevice>();
    // Without a paired device there is no identity to post under, so the socket is closed before
    // any handler is registered and the service hears nothing of it.
    if (!device) {
        socket.handle().disconnect();
        return;
    }
    native::AppSocket app{socket.id(), device->device_id, device->device_name};
    socket_log().debug("{} connected ({})", app.device_name, app.socket_id);
    auto handle = socket.handle();
    // The callbacks hold their own copies of the handle, so they do not depend on the socket
    // reference, which tokens may outlive.
    auto gate = std::make_shared<InboxGate>([handle] { handle.pause_reading(); }, [handle] { handle.resume_reading(); },
                                            max_waiting);
    auto events = std::make_shared<const SocketEvents>(SocketEvents{inbox, app, handle, std::move(gate)});
    for (const auto& event : kAppEvents) register_socket_event(socket, events, event);
    socket.on_disconnect([inbox, id = app.socket_id](std::string_view) { socket_disconnected(inbox, id); });
    // Posted last because it moves from app, which the shared events and the disconnect handler
    // have copied by then.
    native::send_to_service(inbox,
                             msg::SocketConnected{std::move(app), std::make_shared<socketio::SocketHandle>(handle)});
}

// The three callbacks meet in the extensions: the middleware writes the device there, and the
// other two look it up.
socketio::Namespace app_namespace(std::shared_ptr<pairing::PairingService> pairing, native::ServiceInbox inbox) {
    return {
        .middleware = [pairing = std::move(pairing)](const http::Request& first, socketio::Extensions& extensions) {
            return authenticate_socket(*pairing, first, extensions);
        },
        .on_connection = [inbox = std::move(inbox)](socketio::Socket& socket) {
            socket_connection_handler(inbox, socket);
        },
        .owner = [](const socketio::Extensions& extensions) -> std::optional<socketio::SessionOwner> {
            const auto* device = extensions.get<pairing::PairedDevice>();
            if (!device) return std::nullopt;
            // The id identifies the owner and the text is its label: device "Tablet" with id "d7"
            // reads "Tablet (d7)".
            return socketio::SessionOwner{device->device_id,
                                          fmt::format("{} ({})", device->device_name, device->device_id)};
        },
    };
}

}  // namespace tessaline::native
