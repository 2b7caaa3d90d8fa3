#pragma once
// The socket.io server: engine.io 4 sessions over long-polling and WebSocket
// (with the probe upgrade from one to the other), and socket.io 5 on top,
// serving the one namespace "/".
//
//   socketio::Server server(executor, {
//       .middleware = [](const http::Request& first, socketio::Extensions& ext)
//                         -> std::expected<void, std::string> { ... },
//       .on_connection = [](socketio::Socket& socket) {
//           socket.on("hello", [](json::Array args, socketio::Ack ack) { if (ack) ack({"hi"}); });
//           socket.on_disconnect([](std::string_view reason) { ... });
//       }});
//   router.fallback([&](http::Request& r) { return server.handle(r); });
//
// Threads: each session (one engine.io connection and its socket) lives on a
// strand of its own. The middleware (but for its look at the handshake), the
// connection handler, the event handlers and the disconnect handler run on
// that strand, one at a time; a socket's events are handed over in the order
// they came, and only after its connection handler has returned.
// `SocketHandle`, `Ack` and `Server` are safe to use from any thread and never
// block.

#include "http/message.hpp"
#include "socketio/settings.hpp"

#include <tessaline/json/value.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tessaline::socketio {

namespace detail {
class Session;
class Engine;
}  // namespace detail

// Values the middleware attaches to a socket, one per type: a later value of
// a type replaces the earlier one.
class Extensions {
public:
    template <typename T>
    void set(T value) {
        auto held = std::make_shared<T>(std::move(value));
        for (auto& [type, slot] : values_)
            if (type == typeid(T)) {
                slot = std::move(held);
                return;
            }
        values_.emplace_back(typeid(T), std::move(held));
    }
    // The value of that type, or null.
    template <typename T>
    const T* get() const {
        for (const auto& [type, slot] : values_)
            if (type == typeid(T)) return static_cast<const T*>(slot.get());
        return nullptr;
    }

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values_;
};

// The answer to one event. It is present (true) only when the app asked for
// one; calling it sends the arguments once, later calls do nothing; dropped
// uncalled, it sends nothing. While it lives it counts against the socket's
// `max_pending_acks`.
class Ack {
public:
    Ack() = default;
    Ack(Ack&& other) noexcept;
    Ack& operator=(Ack&& other) noexcept;
    Ack(const Ack&) = delete;
    Ack& operator=(const Ack&) = delete;
    ~Ack();

    explicit operator bool() const { return armed_; }
    // False when nothing went out: already answered or never asked for, or
    // the socket is gone.
    bool operator()(json::Array args);

private:
    friend class detail::Session;
    Ack(std::weak_ptr<detail::Session> session, std::uint64_t id,
        std::shared_ptr<std::atomic<std::size_t>> live);
    void release();

    std::weak_ptr<detail::Session> session_;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> live_;
    bool armed_ = false;
};

// A shared reference to one connected socket, for sending to it from any
// task. Copies refer to the same socket.
class SocketHandle {
public:
    SocketHandle() = default;
    // The socket id: 16 characters, never the engine.io session id.
    const std::string& id() const;
    // Queues the event `[event, args...]` for the app and returns at once.
    // False when the socket is gone or its queue is full (an app that does
    // not read loses its session).
    bool emit(std::string_view event, json::Array args = {}) const;
    // Sends the socket.io disconnect and closes the session; the disconnect
    // handler runs with "server namespace disconnect".
    void disconnect() const;
    bool connected() const;
    // Stops reading the app's packets until as many `resume_reading` calls
    // as `pause_reading` calls have come (any thread), for a receiver that
    // falls behind: the app's transport then fills and it waits. A paused
    // socket is not timed out for a pong that it could not be read to give.
    void pause_reading() const;
    void resume_reading() const;

    explicit operator bool() const { return session_ != nullptr; }

private:
    friend class detail::Session;
    friend class Server;
    friend class Socket;
    explicit SocketHandle(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}
    std::shared_ptr<detail::Session> session_;
};

using EventHandler = std::function<void(json::Array args, Ack ack)>;
// The reason, as socket.io names it: "client namespace disconnect", "server
// namespace disconnect", "transport close", "transport error", "ping
// timeout", "server shutting down".
using DisconnectHandler = std::function<void(std::string_view reason)>;

// The admitted socket as its connection handler sees it. Valid during the
// connection handler only; keep `handle()` for later.
class Socket {
public:
    const std::string& id() const;
    // What the middleware attached.
    const Extensions& extensions() const;
    // Registers the handler of an event (a later one replaces it). Events
    // without a handler are ignored.
    void on(std::string event, EventHandler handler);
    void on_disconnect(DisconnectHandler handler);
    SocketHandle handle() const;

private:
    friend class detail::Session;
    explicit Socket(detail::Session& session) : session_(session) {}
    detail::Session& session_;
};

// The one a session belongs to: `key` tells owners apart, `label` names
// the owner in the log.
struct SessionOwner {
    std::string key;
    std::string label;
};

// The namespace "/".
struct Namespace {
    // Runs when the app connects the namespace, with the session's first HTTP
    // request; an error's text goes to the app as the connect error message
    // ({"message": text}) and no socket is made. None admits everyone.
    // It also runs on every handshake request, on the thread that serves it and
    // with extensions that are then dropped, to sort the session into the
    // paired apps' pool or the strangers' (`Settings`) and to name its owner:
    // it must have no effect but on its extensions.
    std::function<std::expected<void, std::string>(const http::Request& first_request, Extensions& extensions)>
        middleware;
    // Runs once per admitted socket, after the app has been told it is
    // connected and before any of its events.
    std::function<void(Socket& socket)> on_connection;
    // Who a session belongs to, read from what the middleware attached at its
    // handshake: the sessions of one owner are capped at
    // `max_sessions_per_owner`. None (or no function) caps nothing.
    std::function<std::optional<SessionOwner>(const Extensions& extensions)> owner{};
};

class Server {
public:
    Server(boost::asio::any_io_executor executor, Namespace root, Settings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Whether a request belongs here: its path begins with "/socket.io".
    static bool serves(std::string_view path);
    // How the connection takes the bodies of the requests that `serves`:
    // streamed to their session, which so knows of a POST before its body
    // is whole, and due in the time a head may take.
    static http::BodyPolicy body_policy();
    // The HTTP entry of every request that `serves`.
    http::Response handle(http::Request& request);

    // Sends the event to every connected socket (one encoded copy shared).
    void broadcast(std::string_view event, json::Array args = {});
    // Closes every session (their disconnect handlers run with "server
    // shutting down") and refuses new ones.
    void close_all();
    std::size_t session_count() const;

    const Settings& settings() const;

private:
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace tessaline::socketio
