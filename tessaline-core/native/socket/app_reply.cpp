#include "native/socket/app_reply.hpp"

#include "native/socket/socket_log.hpp"

namespace tessaline::native {

namespace {
// What the socket.io server's refusal to send means: the session has ended
// (an app that does not read its events loses its session too).
constexpr std::string_view kSocketClosed = "the socket has closed";
}  // namespace

void AppReply::operator()(json::Array values) { answer_app(std::move(*this), std::move(values)); }

void answer_app(AppReply reply, json::Array values) {
    if (!reply.ack_) return;
    if (!reply.ack_(std::move(values))) socket_log().debug("cannot answer an app: {}", kSocketClosed);
}

void emit_to_app(const socketio::SocketHandle& socket, std::string_view event, json::Array arguments) {
    if (!socket.emit(event, std::move(arguments))) socket_log().debug("cannot send {} to an app: {}", event, kSocketClosed);
}

void socket_disconnected(const native::ServiceInbox& inbox, std::string socket_id) {
    socket_log().debug("an app disconnected ({})", socket_id);
    native::send_to_service(inbox, native::message::SocketGone{std::move(socket_id)});
}

}  // namespace tessaline::native
