#pragma once
// How the machine service answers app events and reaches app sockets, and
// the notice that a socket went away. The service calls `answer_app` and
// `emit_to_app` on its own task; the socket.io server calls
// `socket_disconnected` once per admitted socket.

#include "native/service/service_message.hpp"
#include "socketio/server.hpp"

#include <tessaline/json/value.hpp>

#include <string>
#include <string_view>

namespace tessaline::native {

// The one answer to one received app event. It holds the event's
// acknowledgement (absent when the app asked for none) and the socket; it
// keeps the socket's record, not its connection. Only its first call sends;
// dropped uncalled, it sends nothing.
class AppReply {
public:
    AppReply() = default;
    AppReply(socketio::Ack ack, socketio::SocketHandle socket) : ack_(std::move(ack)), socket_(std::move(socket)) {}

    // Whether the app asked for an answer that has not been sent.
    bool asked() const { return static_cast<bool>(ack_); }
    void operator()(json::Array values);

private:
    friend void answer_app(AppReply reply, json::Array values);
    socketio::Ack ack_;
    socketio::SocketHandle socket_;
};

// Sends the acknowledgement with the values as its arguments; nothing when
// the app asked for none or it was answered already. A socket that has
// closed loses the answer (DEBUG "cannot answer an app: {}").
void answer_app(AppReply reply, json::Array values);

// Sends one event to one socket; a socket that has closed loses it (DEBUG
// "cannot send {} to an app: {}"), and the caller is not told.
void emit_to_app(const socketio::SocketHandle& socket, std::string_view event, json::Array arguments);

// The body of every admitted socket's disconnect handler: DEBUG "an app
// disconnected ({})" and `SocketGone` to the service.
void socket_disconnected(const native::ServiceInbox& inbox, std::string socket_id);

}  // namespace tessaline::native
