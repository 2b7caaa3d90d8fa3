#pragma once
// Inside the socket.io server: the session registry and one session (an
// engine.io connection with its socket of the namespace "/"). Everything of a
// session but its counters and its `socket_open` flag belongs to its strand.

#include "http/upgrade.hpp"
#include "socketio/engine_packet.hpp"
#include "socketio/packet.hpp"
#include "socketio/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace tessaline::socketio::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Text = std::shared_ptr<const std::string>;

// Whether a session has shown what the namespace admits: a stranger's counts
// against `max_stranger_sessions`, a paired app's against `max_sessions`.
enum class Standing : std::uint8_t { Stranger, Paired };

// Whether a new session found its place.
enum class Admission : std::uint8_t { Added, PoolFull, OwnerFull, Closed };

class Engine {
public:
    Engine(boost::asio::any_io_executor executor, Namespace root, Settings settings)
        : executor(std::move(executor)), root(std::move(root)), settings(settings) {}

    std::shared_ptr<Session> find(std::string_view sid) const;
    // Refused when its owner already holds its share, when the pool of its
    // standing is full, or when the server closed. The engine does not keep
    // the session alive: its requests, its WebSocket and its timers do, so
    // that one the runtime drops (at shutdown, in its closing wait) goes with
    // them instead of staying in a cycle with the engine it points back to.
    Admission add(const std::shared_ptr<Session>& session, Standing standing, const std::optional<SessionOwner>& owner);
    // A stranger's session whose socket was admitted joins the paired apps'
    // pool and its owner's count; it was already held, so neither cap
    // refuses it (the strangers' pool bounds how far that goes over).
    void vouch(const std::string& sid, const std::optional<SessionOwner>& owner);
    void remove(const std::string& sid);
    std::vector<std::shared_ptr<Session>> snapshot() const;
    std::size_t size() const;
    void close_all();

    const boost::asio::any_io_executor executor;
    const Namespace root;
    const Settings settings;

private:
    struct Entry {
        std::weak_ptr<Session> session;
        Standing standing;
        std::string owner;  // its key, empty for none
    };
    struct OwnerShare {
        std::size_t sessions = 0;
        // Refused since its count last fell under the cap: one warning per run
        // of refusals, however long a reconnect loop keeps knocking.
        bool refusing = false;
    };
    void release_owner_locked(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
    std::unordered_map<std::string, OwnerShare> owners_;
    std::size_t strangers_ = 0;
    bool closed_ = false;
};

enum class Transport : std::uint8_t { Polling, WebSocket };

// How a session ends: `Flush` sends what is queued first, `Drop` forgets it;
// both then tell the app (the close packet, or the WebSocket close).
// `Shutdown` is `Drop` that waits for no poll to come. `Now` ends it at once.
enum class Ending : std::uint8_t { Flush, Drop, Shutdown, Now };

struct WebSocketConnection;

// A polling POST's body as the connection gave it.
struct PostBody {
    enum class Kind : std::uint8_t { Whole, TooLarge, Failed };
    Kind kind = Kind::Whole;
    std::string bytes;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Engine> engine, const http::Request& first_request, Transport transport,
            Standing standing);
    ~Session();

    const std::string sid;
    const std::string socket_id;
    Strand strand;

    // On the strand.
    boost::asio::awaitable<http::Response> handshake();
    boost::asio::awaitable<http::Response> poll();
    // A POST is there, its body not yet read: none, or its refusal. A second
    // POST while one is read or handed over closes the session, so that no
    // packets are ever taken out of the order they were sent in.
    std::optional<http::Response> begin_receive();
    // After begin_receive admitted it: its body, read as far as it goes.
    boost::asio::awaitable<http::Response> receive(PostBody body);
    boost::asio::awaitable<void> run_websocket(std::unique_ptr<http::UpgradedStream> stream,
                                               boost::beast::http::request<boost::beast::http::empty_body> request,
                                               bool fresh);
    void close(std::string_view reason, Ending ending);

    // Any thread.
    const Settings& settings() const { return settings_; }
    bool send_message(Text text);  // an engine.io message for the socket
    void post_close(std::string reason, Ending ending);
    void post_disconnect();
    void pause_reading();
    void resume_reading();
    std::atomic<bool> socket_open{false};

    // The connection handler's view (on the strand).
    Extensions extensions;
    std::unordered_map<std::string, EventHandler> handlers;
    DisconnectHandler disconnect_handler;

private:
    enum class State : std::uint8_t { Open, Closing, Closed };

    void start();
    std::string open_packet() const;
    void push(std::string text);  // control packets, on the strand
    void enqueue(Text text);
    void uncount(const Text& text);
    void clear_queue();
    void wake();
    void finish();
    void hurry_close();
    // Both take their session from the moment they are made: the engine does
    // not hold it meanwhile, until they first run.
    boost::asio::awaitable<void> heartbeat(std::shared_ptr<Session> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<Session> self,
                                            std::shared_ptr<WebSocketConnection> connection);
    boost::asio::awaitable<bool> probe(std::shared_ptr<WebSocketConnection> connection);
    boost::asio::awaitable<void> read_loop(std::shared_ptr<WebSocketConnection> connection);
    // Returns once reading is not paused, or the session no longer open.
    boost::asio::awaitable<void> wait_until_readable();

    void on_packet(EnginePacket packet);
    void on_socketio(std::string_view text);
    void on_connect(const Packet& packet);
    void on_event(Packet& packet);
    void server_disconnect();
    void notify_disconnect(std::string_view reason);

    std::shared_ptr<Engine> engine_;
    const Settings& settings_;
    http::Request first_request_;
    Transport transport_;
    Standing standing_;
    State state_ = State::Open;

    void take_inbox();
    std::mutex inbox_mutex_;
    std::vector<Text> inbox_;  // sent from other threads, for the strand to queue
    std::deque<Text> queue_;
    std::atomic<std::size_t> queued_packets_{0};
    std::atomic<std::size_t> queued_bytes_{0};

    bool poll_waiting_ = false;
    boost::asio::steady_timer poll_timer_;
    boost::asio::steady_timer ping_timer_;
    bool awaiting_pong_ = false;
    // Pauses minus resumes; reads wait on the timer while it is above 0.
    std::atomic<int> read_holds_{0};
    boost::asio::steady_timer resume_timer_;
    bool receiving_ = false;  // a POST body is being handed over
    bool pong_ = false;
    boost::asio::steady_timer connect_timer_;
    boost::asio::steady_timer closing_timer_;
    boost::asio::steady_timer upgrade_timer_;

    std::shared_ptr<WebSocketConnection> connection_;  // the WebSocket transport
    std::shared_ptr<WebSocketConnection> probe_;       // a WebSocket being probed
    bool upgrading_ = false;
    bool probed_ = false;

    bool close_at_once_ = false;  // the app is told at once, not after a grace period
    bool socket_connected_ = false;
    std::size_t attachments_to_skip_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> live_acks_ = std::make_shared<std::atomic<std::size_t>>(0);

    friend class socketio::Ack;
    friend class socketio::Socket;
};

// engine.io's refusals: 400 with {"code":…,"message":…}.
enum class EngineError : std::uint8_t {
    UnknownTransport = 0,
    UnknownSid = 1,
    BadHandshakeMethod = 2,
    BadRequest = 3,
    UnsupportedProtocolVersion = 5,
};
http::Response engine_error(EngineError error);
// The handshake of an owner that holds its share: 429, in engine.io's form of
// a refusal by the server ({"code":4,…}) with the reason in its message.
http::Response owner_full_answer();

// A fresh session or socket id: 16 characters of base64url from 12 random bytes.
std::string random_id();

}  // namespace tessaline::socketio::detail
