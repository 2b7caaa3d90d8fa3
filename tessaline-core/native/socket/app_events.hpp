#pragma once
// The namespace "/" of native mode: admission by device token, and each of
// the apps' fourteen CNCjs events turned into one message for the machine
// service. Nothing here touches machine state or waits: a handler builds
// its message, posts it and returns.
//
//   auto root = app_namespace(pairing, service.inbox);
//   register_socket_namespace(executor, std::move(root), shutdown);

#include "native/service/service_message.hpp"
#include "socketio/server.hpp"

#include <tessaline/json/value.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessaline::pairing {
class PairingService;
}

namespace tessaline::native {

// An event argument as text: a string's content, null or a missing argument
// the empty text, any other value its compact JSON text.
std::string argument_text(const json::Array& args, std::size_t index);

// One received event, as its translation takes it.
struct AppEventInput {
    const native::AppSocket& socket;
    std::string_view event;
    json::Array args;              // the event's arguments, the acknowledgement not among them
    native::Acknowledgement ack;  // always callable; answers nothing when the app asked for none
    native::InboxToken token;     // counts the message against its socket while it waits
};
using AppEventTranslation = native::ServiceMessage (*)(AppEventInput input);

struct AppEvent {
    std::string_view name;
    AppEventTranslation translate;
};

// The port events ("list" … "writeln"), then the seven job events, in the
// order they are registered.
extern const std::array<AppEvent, 14> kAppEvents;

// Counts one socket's messages waiting in the service inbox. Taking the
// token that makes `limit` waiting pauses the socket's reading; releasing
// one of them resumes it. Safe from any thread.
class InboxGate : public std::enable_shared_from_this<InboxGate> {
public:
    static constexpr std::size_t kMaxWaiting = 256;

    InboxGate(std::function<void()> pause, std::function<void()> resume, std::size_t limit = kMaxWaiting)
        : pause_(std::move(pause)), resume_(std::move(resume)), limit_(limit == 0 ? 1 : limit) {}

    native::InboxToken take();
    std::size_t waiting() const { return waiting_.load(); }

private:
    std::function<void()> pause_;
    std::function<void()> resume_;
    const std::size_t limit_;
    std::atomic<std::size_t> waiting_{0};
};

// What every event handler of one socket holds.
struct SocketEvents {
    native::ServiceInbox inbox;
    native::AppSocket socket;
    socketio::SocketHandle handle;
    std::shared_ptr<InboxGate> gate;
};

// Registers one event's handler: each event becomes the translation's
// message, posted with an `AppReply` of its acknowledgement and a token of
// the socket's gate.
void register_socket_event(socketio::Socket& socket, std::shared_ptr<const SocketEvents> events, AppEvent event);

// The connection middleware: the device token of the first request (the
// query's "token" when not empty, else the cookie "auth_token") must name a
// paired device, which it attaches to the socket. The refusal is
// "Unauthorized".
std::expected<void, std::string> authenticate_socket(pairing::PairingService& pairing,
                                                     const http::Request& first_request,
                                                     socketio::Extensions& extensions);

// The connection handler: gives the socket its `AppSocket`, registers the
// fourteen events and the disconnect handler, then posts `SocketConnected`.
// A socket without an attached device is disconnected and posts nothing.
void socket_connection_handler(const native::ServiceInbox& inbox, socketio::Socket& socket,
                               std::size_t max_waiting = InboxGate::kMaxWaiting);

// The middleware and the connection handler together.
socketio::Namespace app_namespace(std::shared_ptr<pairing::PairingService> pairing, native::ServiceInbox inbox);

}  // namespace tessaline::native
