/*
 * Runs Engine.IO sessions, over long polling or a WebSocket, with one Socket.IO socket on top of
 * each. The engine keeps the table of sessions and their limits under a mutex, while a session's
 * own state belongs to its strand. Incoming packets go from receive or read_loop to on_packet and
 * on to the handlers; outgoing ones join one queue, which a poll or the single writer empties.
 * That queue survives an upgrade from polling to WebSocket. A session moves from Open through
 * Closing to Closed, and finish does the final clean-up once.
 */
#include "socketio/engine.hpp"

#include "byte_text.hpp"
#include "logging/logging.hpp"
#include "http/websocket_stream.hpp"

#include <tessaline/json/writer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tessaline::socketio::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using http::UpgradedAsyncStream;

spdlog::logger& socketio_log() {
    static const Logger logger = log_target("tessaline_core::socketio");
    return *logger;
}

// How long a WebSocket may take to close after its last events.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Shared between the session and the coroutines and timers using it, so the stream outlives a
// pending operation even after the session lets go. The writing flag keeps to one writer, as Beast
// permits one write at a time.
struct WebSocketConnection {
    explicit WebSocketConnection(UpgradedAsyncStream stream) : ws(std::move(stream)) {}
    websocket::stream<UpgradedAsyncStream> ws;
    bool writing = false;
    // Closes the layer below without a WebSocket close handshake, for a peer that is not to be
    // waited for.
    void drop() { ws.next_layer().close(); }
};

// Twelve random bytes make 16 base64url characters. A failing random source throws, so no
// predictable id is ever handed out.
std::string random_id() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

namespace {

http::Response engine_refusal(int status, int code, std::string_view message) {
    json::Object body;
    body.emplace("code", json::Value(code));
    body.emplace("message", json::Value(message));
    return http::Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

}  // namespace

// The enumerator's own number is sent as the code, so renumbering the enum changes what clients
// see.
http::Response engine_error(EngineError error) {
    std::string_view message;
    switch (error) {
    case EngineError::UnknownTransport: message = "Transport unknown"; break;
    case EngineError::UnknownSid: message = "Session ID unknown"; break;
    case EngineError::BadHandshakeMethod: message = "Bad handshake method"; break;
    case EngineError::BadRequest: message = "Bad request"; break;
    case EngineError::UnsupportedProtocolVersion: message = "Unsupported protocol version"; break;
    }
    return engine_refusal(400, static_cast<int>(error), message);
}

http::Response owner_full_answer() { return engine_refusal(429, 4, "Too many sessions for this device"); }

// ---------------------------------------------------------------------------
// Engine

std::shared_ptr<Session> Engine::find(std::string_view sid) const {
    // The table holds weak pointers, so an entry can briefly outlast its session until the
    // destructor removes it; such an entry counts as not found.
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(sid));
    return it == sessions_.end() ? nullptr : it->second.session.lock();
}

// Strangers and paired sessions share one table but have separate limits. The paired count is the
// remainder: with 10 entries of which 3 are strangers, 7 is compared with max_sessions.
Admission Engine::add(const std::shared_ptr<Session>& session, Standing standing,
                      const std::optional<SessionOwner>& owner) {
    bool first_refusal = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Admission::Closed;
        if (standing == Standing::Stranger) {
            if (strangers_ >= settings.max_stranger_sessions) return Admission::PoolFull;
            ++strangers_;
            // A stranger's entry has no owner key, so removing it leaves the owners' shares alone.
            sessions_.emplace(session->sid, Entry{session, standing, {}});
            return Admission::Added;
        }
        // The owner's share first: a device that holds its own is told so,
        // whether or not the pool has room left.
        auto share = owner ? owners_.find(owner->key) : owners_.end();
        // A session without an owner, or the first of its owner, has no share to test and faces
        // only the pool's limit. The share is raised after that limit has passed, so a refusal
        // leaves no empty owner behind.
        if (share == owners_.end() || share->second.sessions < settings.max_sessions_per_owner) {
            if (sessions_.size() - strangers_ >= settings.max_sessions) return Admission::PoolFull;
            if (owner) ++owners_[owner->key].sessions;
            sessions_.emplace(session->sid, Entry{session, standing, owner ? owner->key : std::string()});
            return Admission::Added;
        }
        // The exchange gives true just once per spell of refusals, so one warning is logged and
        // the rest go to debug. Getting here means a share was found, so owner is set in the log
        // calls below.
        first_refusal = !std::exchange(share->second.refusing, true);
    }
    if (first_refusal) {
        socketio_log().warn("refusing socket.io sessions of {}: it holds {} already, the most for one device",
                            owner->label, settings.max_sessions_per_owner);
    } else {
        socketio_log().debug("refusing another socket.io session of {}", owner->label);
    }
    return Admission::OwnerFull;
}

// Moves an entry from the strangers to the paired ones. A session that is gone or already paired
// is left alone, so the stranger count falls once for each.
void Engine::vouch(const std::string& sid, const std::optional<SessionOwner>& owner) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second.standing != Standing::Stranger) return;
    it->second.standing = Standing::Paired;
    --strangers_;
    if (owner) {
        it->second.owner = owner->key;
        ++owners_[owner->key].sessions;
    }
}

// Call with the mutex held. With a limit of 4, a fall from 4 to 3 ends the spell of refusals, so
// the next one is warned about again; at zero the owner's entry is erased.
void Engine::release_owner_locked(const std::string& key) {
    if (key.empty()) return;
    auto found = owners_.find(key);
    if (found == owners_.end()) return;
    auto& share = found->second;
    if (--share.sessions == 0) {
        owners_.erase(found);
    } else if (share.sessions < settings.max_sessions_per_owner) {
        share.refusing = false;
    }
}

// Both finish and the destructor call this; the second call finds no entry and changes no count.
void Engine::remove(const std::string& sid) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    if (it->second.standing == Standing::Stranger) --strangers_;
    release_owner_locked(it->second.owner);
    sessions_.erase(it);
}

// Collects strong pointers under the lock so that callers can use the sessions after it is
// released. This matters because a session that ends comes back to remove, which takes the same
// mutex.
std::vector<std::shared_ptr<Session>> Engine::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& [sid, entry] : sessions_) {
        if (auto session = entry.session.lock()) all.push_back(std::move(session));
    }
    return all;
}

std::size_t Engine::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// The flag is set under the mutex that add holds, so a session is either in the snapshot or
// refused. The lock is released first because snapshot takes it again.
void Engine::close_all() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    for (auto& session : snapshot()) session->post_close("server shutting down", Ending::Shutdown);
}

// ---------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<Engine> engine, const http::Request& first_request, Transport transport,
                 Standing standing)
    : sid(random_id()),
      socket_id(random_id()),
      strand(asio::make_strand(engine->executor)),
      engine_(std::move(engine)),
      settings_(engine_->settings),
      transport_(transport),
      standing_(standing),
      poll_timer_(strand),
      ping_timer_(strand),
      resume_timer_(strand),
      connect_timer_(strand),
      closing_timer_(strand),
      upgrade_timer_(strand) {
    // Kept for the middleware, which runs only when the CONNECT packet arrives, in a later request
    // or message.
    first_request_.method = first_request.method;
    first_request_.target = first_request.target;
    first_request_.version = first_request.version;
    first_request_.headers = first_request.headers;
    first_request_.peer = first_request.peer;
    // This timer never runs out; waiters leave it only when it is cancelled.
    resume_timer_.expires_at(asio::steady_timer::time_point::max());
}

// A session the runtime dropped before it finished (the server stopped, or a
// request never ran) leaves the engine's pools too.
Session::~Session() { engine_->remove(sid); }

// An upgrade is offered only to a session that began with polling; one opened on a WebSocket gets
// an empty list.
std::string Session::open_packet() const {
    json::Object open;
    open.emplace("sid", json::Value(sid));
    json::Array upgrades;
    if (transport_ == Transport::Polling) upgrades.emplace_back("websocket");
    open.emplace("upgrades", json::Value(std::move(upgrades)));
    open.emplace("pingInterval", json::Value(static_cast<std::int64_t>(settings_.ping_interval.count())));
    open.emplace("pingTimeout", json::Value(static_cast<std::int64_t>(settings_.ping_timeout.count())));
    open.emplace("maxPayload", json::Value(static_cast<std::uint64_t>(settings_.max_payload)));
    return encode_engine_packet(EngineType::Open, json::write_value(json::Value(std::move(open))));
}

// Starts the heartbeat and the time limit for the Socket.IO CONNECT. Opening the transport alone
// does not keep a session, and strangers have a limit of their own.
void Session::start() {
    asio::co_spawn(strand, heartbeat(shared_from_this()), asio::detached);
    connect_timer_.expires_after(standing_ == Standing::Stranger ? settings_.stranger_connect_timeout
                                                                  : settings_.connect_timeout);
    connect_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A cancelled wait brings an error code and does nothing. The other tests cover a timer
        // that had already run out when the CONNECT or a close came to cancel it.
        if (!ec && !self->socket_connected_ && self->state_ == State::Open) self->close("transport close", Ending::Flush);
    });
}

// Holds the session alive while it is open. With an interval of 25 s and a timeout of 20 s, a
// silent client is closed 45 s after the start; a pong ends the second wait early and the next
// interval begins then.
asio::awaitable<void> Session::heartbeat([[maybe_unused]] std::shared_ptr<Session> self) {
    while (state_ == State::Open) {
        ping_timer_.expires_after(settings_.ping_interval);
        co_await ping_timer_.async_wait(as_tuple(use_awaitable));
        if (state_ != State::Open) break;
        // Cleared before the ping goes out, so a pong from an earlier round does not count. The
        // awaiting flag is set only for the second wait, so an unasked pong cannot cut the
        // interval short.
        pong_ = false;
        awaiting_pong_ = true;
        push(encode_engine_packet(EngineType::Ping));
        ping_timer_.expires_after(settings_.ping_timeout);
        co_await ping_timer_.async_wait(as_tuple(use_awaitable));
        awaiting_pong_ = false;
        if (state_ != State::Open) break;
        // While the server itself holds reading back, a pong may lie unread, so its absence is not
        // held against the client.
        if (!pong_ && read_holds_.load() <= 0) {
            close("ping timeout", Ending::Now);
            break;
        }
    }
}

// The open packet is the direct answer to the first request and does not pass through the queue.
asio::awaitable<http::Response> Session::handshake() {
    start();
    co_return http::Response::text(200, open_packet(), "text/plain; charset=UTF-8");
}

// Answers with queued packets, waiting if there are none. State and transport are tested again
// after the wait, because a close or an upgrade may be what ended it.
asio::awaitable<http::Response> Session::poll() {
    auto self = shared_from_this();
    if (state_ == State::Closed) co_return engine_error(EngineError::UnknownSid);
    if (transport_ != Transport::Polling) co_return engine_error(EngineError::BadRequest);
    if (poll_waiting_) {
        // a second poll while one waits: the client is confused
        close("transport error", Ending::Now);
        co_return http::Response::empty(400);
    }
    // Once a probe has been answered, polls no longer wait: the client must see its polling end
    // before it can complete the upgrade.
    if (queue_.empty() && state_ == State::Open && !probed_) {
        poll_waiting_ = true;
        // Waits without a limit of its own; wake, probe and finish end it by cancelling the timer.
        poll_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await poll_timer_.async_wait(as_tuple(use_awaitable));
        poll_waiting_ = false;
    }
    std::string body;
    if (state_ == State::Closed) {
        body = encode_engine_packet(EngineType::Close);
    } else if (transport_ != Transport::Polling) {
        body = encode_engine_packet(EngineType::Noop);  // the upgrade took over
    } else {
        while (!queue_.empty()) {
            const auto& next = queue_.front();
            // Counts the separator too: with a limit of 100 and 60 bytes so far, a packet of 39
            // fits and one of 40 waits for the next poll. The first packet goes out whatever its
            // size, or it would block the queue for good.
            if (!body.empty() && body.size() + 1 + next->size() > settings_.max_poll_answer) break;
            if (!body.empty()) body += kRecordSeparator;
            body += *next;
            // Must come before the pop, since next refers to the queue's front element.
            uncount(next);
            queue_.pop_front();
        }
        if (body.empty() && state_ == State::Closing) {
            // The close packet in an answer of its own: the client hands the
            // packets before it to the app first.
            body = encode_engine_packet(EngineType::Close);
            finish();
        }
        if (body.empty()) body = encode_engine_packet(EngineType::Noop);
    }
    co_return http::Response::text(200, std::move(body), "text/plain; charset=UTF-8");
}

// Claims the session for one POST before its body is read. The claim stays until receive ends, so
// a caller given no answer here must go on to receive.
std::optional<http::Response> Session::begin_receive() {
    if (state_ != State::Open) return engine_error(EngineError::UnknownSid);
    if (transport_ != Transport::Polling) return engine_error(EngineError::BadRequest);
    if (receiving_) {
        // a second POST while the first is read or waits for reading to resume
        close("transport error", Ending::Now);
        return http::Response::empty(400);
    }
    receiving_ = true;
    return std::nullopt;
}

asio::awaitable<http::Response> Session::receive(PostBody body) {
    auto self = shared_from_this();
    // Frees the claim however the coroutine ends. It is declared after self and so destroyed
    // before it, while the flag it refers to still exists.
    struct Received {
        bool& receiving;
        ~Received() { receiving = false; }
    } received{receiving_};
    // Tested again because the session may have closed or upgraded while the body was being read.
    if (state_ != State::Open) co_return engine_error(EngineError::UnknownSid);
    if (transport_ != Transport::Polling) co_return engine_error(EngineError::BadRequest);
    if (body.kind == PostBody::Kind::Failed) co_return engine_error(EngineError::BadRequest);
    if (body.kind == PostBody::Kind::TooLarge || body.bytes.size() > settings_.max_payload) {
        close("transport error", Ending::Now);
        co_return http::Response::empty(413);
    }
    std::string_view rest(body.bytes);
    for (;;) {
        // Waits before every packet, not once per body, so a handler that pauses reading also
        // holds back the rest of the same POST. The view stays valid as the coroutine owns the
        // body.
        co_await wait_until_readable();
        if (state_ != State::Open) break;
        auto end = rest.find(kRecordSeparator);
        // With no separator left, the substring takes all that remains. Two separators thus make
        // three packets, the last of them possibly empty.
        auto packet = decode_engine_packet(rest.substr(0, end));
        if (!packet) {
            socketio_log().debug("closing a session that sent an undecodable engine.io packet");
            close("parse error", Ending::Now);
            co_return engine_error(EngineError::BadRequest);
        }
        on_packet(std::move(*packet));
        if (end == std::string_view::npos || state_ != State::Open) break;
        rest.remove_prefix(end + 1);
    }
    co_return http::Response::text(200, "ok", "text/html");
}

// ---------------------------------------------------------------------------
// WebSocket

asio::awaitable<void> Session::run_websocket(std::unique_ptr<http::UpgradedStream> stream,
                                             beast::http::request<beast::http::empty_body> request, bool fresh) {
    auto self = shared_from_this();
    // Made on the session's strand, so the stream's completions run in turn with the rest of the
    // session.
    auto connection = std::make_shared<WebSocketConnection>(UpgradedAsyncStream(std::move(stream), strand));
    auto& ws = connection->ws;
    ws.read_message_max(settings_.max_payload);
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(request, as_tuple(use_awaitable));
    if (ec) {
        // A failed accept ends a session that had nothing but this WebSocket; a polling session
        // that tried to upgrade goes on as before.
        if (fresh) finish();
        co_return;
    }
    if (fresh) {
        // The session may have closed during the accept, in which case nothing may be started on
        // it.
        if (state_ != State::Open) co_return;
        // The connection is set first because wake needs it to start a writer. The open packet is
        // queued before the heartbeat starts, so it precedes every ping.
        connection_ = connection;
        push(open_packet());
        start();
    } else {
        // Only one upgrade may run at a time, and only from polling; the losing connection is
        // dropped and the session is untouched.
        if (state_ != State::Open || transport_ != Transport::Polling || upgrading_) {
            connection->drop();
            co_return;
        }
        upgrading_ = true;
        probe_ = connection;
        upgrade_timer_.expires_after(settings_.upgrade_timeout);
        // Holds the connection and not the session. Dropping it makes the read or write pending in
        // probe fail, and the upgrade then counts as failed.
        upgrade_timer_.async_wait([connection](boost::system::error_code timer_ec) {
            if (!timer_ec) connection->drop();
        });
        bool upgraded = co_await probe(connection);
        upgrade_timer_.cancel();
        upgrading_ = false;
        probed_ = false;
        probe_.reset();
        // A failed upgrade leaves the session on polling with its queue intact. One that is merely
        // closing goes on, so that the client hears the end on the new transport.
        if (!upgraded || state_ == State::Closed) {
            connection->drop();
            co_return;
        }
        // Transport and connection are switched before wake, which then starts a writer for
        // whatever had queued up during the probe.
        transport_ = Transport::WebSocket;
        connection_ = connection;
        wake();
    }
    co_await read_loop(connection);
}

// The exchange is a ping with the payload "probe", the matching pong, then an upgrade packet.
// Anything else, a binary message included, gives false.
asio::awaitable<bool> Session::probe(std::shared_ptr<WebSocketConnection> connection) {
    auto& ws = connection->ws;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec || !ws.got_text() || beast::buffers_to_string(buffer.data()) != "2probe") co_return false;
    static const std::string kProbeAnswer = encode_engine_packet(EngineType::Pong, "probe");
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(kProbeAnswer), as_tuple(use_awaitable));
    if (wec) co_return false;
    // The client waits for its pending poll to end before it upgrades.
    probed_ = true;
    // A waiting poll has nothing to carry, so it is answered with a noop at once and the client
    // can go on.
    if (poll_waiting_) poll_timer_.cancel();
    buffer.clear();
    auto [rec, rn] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    co_return !rec && ws.got_text() && beast::buffers_to_string(buffer.data()) == encode_engine_packet(EngineType::Upgrade);
}

asio::awaitable<void> Session::read_loop(std::shared_ptr<WebSocketConnection> connection) {
    auto& ws = connection->ws;
    beast::flat_buffer buffer;
    std::string_view reason = "transport close";
    for (;;) {
        // The read appends to the buffer, so the last message has to be cleared out first.
        buffer.clear();
        // Not reading leaves the data with the network layer, which in time slows the sender down.
        co_await wait_until_readable();
        auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
        if (ec) {
            if (ec != websocket::error::closed && ec != asio::error::eof) reason = "transport error";
            break;
        }
        // The session has let go of this connection while the read was pending, so its message is
        // no longer handled.
        if (connection_ != connection) break;
        std::string message = beast::buffers_to_string(buffer.data());
        if (ws.got_text()) {
            auto packet = decode_engine_packet(message);
            if (!packet) {
                socketio_log().debug("closing a session that sent an undecodable engine.io packet");
                close("parse error", Ending::Drop);
                continue;  // until the close handshake ends
            }
            on_packet(std::move(*packet));
        } else {
            on_packet(EnginePacket{EngineType::Message, std::move(message), true});
        }
    }
    // Skipped when finish has already run, as that resets connection_.
    if (connection_ == connection) {
        close(reason, Ending::Now);
        finish();  // also when it was already closing
    }
}

// Sends the queue in order as the one writer of its connection. After the last packet it also
// carries out a pending close, whether it was running already or was started by the wake in close.
asio::awaitable<void> Session::write_loop([[maybe_unused]] std::shared_ptr<Session> self,
                                          std::shared_ptr<WebSocketConnection> connection) {
    auto& ws = connection->ws;
    while (connection_ == connection && !queue_.empty()) {
        // Taken out of the queue before the write, so the bytes stay valid even if the queue is
        // cleared meanwhile.
        Text text = std::move(queue_.front());
        queue_.pop_front();
        uncount(text);
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(*text), as_tuple(use_awaitable));
        if (ec) {
            connection->writing = false;
            close("transport error", Ending::Now);
            co_return;
        }
    }
    // Nothing suspends between finding the queue empty and clearing the flag, so a packet queued
    // later always sees that it must start a new writer.
    connection->writing = false;
    if (state_ == State::Closing && connection_ == connection && queue_.empty()) {
        if (!close_at_once_) {
            // The app hands the last events over and closes by itself; the
            // close handshake comes after a grace period otherwise.
            closing_timer_.expires_after(kCloseGrace);
            co_await closing_timer_.async_wait(as_tuple(use_awaitable));
            // The session was finished during the grace period, so there is no connection left to
            // close.
            if (state_ == State::Closed) co_return;
        }
        co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
        finish();
    }
}

// ---------------------------------------------------------------------------
// Queue and ending

bool Session::send_message(Text text) {
    // May be called from any thread: the flag, the counters and the inbox are the only state
    // touched off the strand.
    if (!socket_open.load()) return false;
    std::size_t size = text->size();
    // Counts first and tests after, so threads sending at once cannot all slip under the limit.
    // With a limit of 100 and 100 queued, this one makes 101 and is taken back.
    std::size_t packets = queued_packets_.fetch_add(1) + 1;
    std::size_t bytes = queued_bytes_.fetch_add(size) + size;
    if (packets > settings_.max_queued_packets || bytes > settings_.max_queued_bytes) {
        queued_packets_.fetch_sub(1);
        queued_bytes_.fetch_sub(size);
        // Only the call that turns the flag off logs and posts the close; others that arrive
        // meanwhile just return false.
        if (socket_open.exchange(false)) {
            socketio_log().warn("socket {} does not read its events: closing its connection", socket_id);
            post_close("transport error", Ending::Drop);
        }
        return false;
    }
    // From a handler, at once: what it sends goes before whatever the
    // rest of the app's packets cause.
    if (strand.running_in_this_thread()) {
        // Events handed in earlier by other threads go into the queue first, which keeps them
        // ahead of this one.
        take_inbox();
        enqueue(std::move(text));
        return true;
    }
    // Other threads ring the strand only when the inbox was empty: a burst
    // of events costs one hand-over, not one each.
    bool first = false;
    {
        std::lock_guard lock(inbox_mutex_);
        first = inbox_.empty();
        inbox_.push_back(std::move(text));
    }
    if (first) asio::post(strand, [self = shared_from_this()] { self->take_inbox(); });
    return true;
}

// Swaps the whole inbox out so the lock is held only briefly. The inbox is empty again at that
// moment, so the next sender knows to post a new hand-over.
void Session::take_inbox() {
    std::vector<Text> arrived;
    {
        std::lock_guard lock(inbox_mutex_);
        arrived.swap(inbox_);
    }
    for (auto& text : arrived) enqueue(std::move(text));
}

// A text was counted when it was sent, so one that arrives after the close must be uncounted as it
// is dropped.
void Session::enqueue(Text text) {
    if (state_ != State::Open) {
        uncount(text);
        return;
    }
    queue_.push_back(std::move(text));
    wake();
}

// For the session's own protocol packets, on the strand. They count towards the totals but are not
// tested against the limits, so a ping or an answer still goes out when events have filled the
// queue.
void Session::push(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    queued_packets_.fetch_add(1);
    queued_bytes_.fetch_add(shared->size());
    queue_.push_back(std::move(shared));
    wake();
}

// Undoes the count made in send_message or push, and must run exactly once for each text, when it
// leaves the queue or is dropped.
void Session::uncount(const Text& text) {
    queued_packets_.fetch_sub(1);
    queued_bytes_.fetch_sub(text->size());
}

void Session::clear_queue() {
    for (const auto& text : queue_) uncount(text);
    queue_.clear();
}

// Ends a waiting poll or starts a writer, depending on the transport. The flag is set before the
// spawn, so two pushes in a row start one writer.
void Session::wake() {
    if (poll_waiting_) poll_timer_.cancel();
    if (transport_ == Transport::WebSocket && connection_ && !connection_->writing) {
        connection_->writing = true;
        asio::co_spawn(strand, write_loop(shared_from_this(), connection_), asio::detached);
    }
}

// Takes the reason as an owned string because close runs later, when a view of the caller's text
// might be gone.
void Session::post_close(std::string reason, Ending ending) {
    asio::post(strand, [self = shared_from_this(), reason = std::move(reason), ending] { self->close(reason, ending); });
}

void Session::post_disconnect() {
    asio::post(strand, [self = shared_from_this()] { self->server_disconnect(); });
}

// Holds are counted, so independent callers can each pause reading; it goes on when the last of
// them has resumed.
void Session::pause_reading() { read_holds_.fetch_add(1); }

void Session::resume_reading() {
    // fetch_sub gives the value before the change: 1 means the last hold is gone, while 2 leaves
    // one in place and wakes nobody.
    if (read_holds_.fetch_sub(1) == 1)
        asio::post(strand, [self = shared_from_this()] { self->resume_timer_.cancel(); });
}

asio::awaitable<void> Session::wait_until_readable() {
    auto self = shared_from_this();
    // A resume from another thread cancels the timer on the strand, so it
    // cannot slip between the test and the wait. The timer never expires and
    // is never set again, which would cancel another waiter (a POST body
    // during an upgrade); a cancel wakes them all.
    while (read_holds_.load() > 0 && state_ == State::Open)
        co_await resume_timer_.async_wait(as_tuple(use_awaitable));
}

// Takes the first reason given and ignores later ones, except that a shutdown hurries a close
// already under way. Flush still sends what is queued; the other endings discard it, and Now also
// skips telling the peer.
void Session::close(std::string_view reason, Ending ending) {
    if (state_ != State::Open) {
        if (ending == Ending::Shutdown) hurry_close();
        return;
    }
    // Set before the disconnect handler runs, so a close called from within that handler returns
    // at once.
    state_ = State::Closing;
    socket_open = false;
    connect_timer_.cancel();
    ping_timer_.cancel();
    resume_timer_.cancel();
    // A probe under way goes on: a client that has paused its polling for
    // the upgrade hears the end only on the new transport.
    if (ending != Ending::Flush) clear_queue();  // Drop, Shutdown, Now
    close_at_once_ = ending != Ending::Flush;
    notify_disconnect(reason);
    if (ending == Ending::Now) {
        finish();
        return;
    }
    if (transport_ == Transport::Polling) {
        if (ending == Ending::Shutdown && !poll_waiting_) {
            finish();  // no poll to tell the app in, and no time to wait for one
            return;
        }
        // A waiting poll, or the next one to come, carries the remaining packets and then the
        // close packet. If the client never polls again, the timer finishes the session.
        wake();
        closing_timer_.expires_after(settings_.ping_timeout);
        closing_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->finish();
        });
    } else if (!connection_) {
        // The WebSocket has not been accepted yet, so there is no one to send a close to.
        finish();
    } else {
        wake();  // the writer sends what is left, then the close
    }
}

// A session already closing when the server stops: over polling it ends now
// (no poll will come in time), over a WebSocket the grace before the close
// handshake is cut short. A close handshake under way is left to end.
void Session::hurry_close() {
    if (state_ != State::Closing) return;
    if (transport_ == Transport::Polling && !upgrading_) {
        finish();
        return;
    }
    // The flag serves a writer that has not reached its grace period yet, and the cancel one that
    // is already waiting in it.
    close_at_once_ = true;
    closing_timer_.cancel();
}

// The one way into Closed, and harmless to repeat. Called on a session still open, it first tells
// the app, so the disconnect handler is not missed.
void Session::finish() {
    if (state_ == State::Closed) return;
    if (state_ == State::Open) {
        state_ = State::Closing;
        socket_open = false;
        notify_disconnect("transport close");
    }
    state_ = State::Closed;
    engine_->remove(sid);
    connect_timer_.cancel();
    ping_timer_.cancel();
    closing_timer_.cancel();
    upgrade_timer_.cancel();
    resume_timer_.cancel();
    clear_queue();
    // The poll wakes to find the session closed and answers with a close packet.
    if (poll_waiting_) poll_timer_.cancel();
    if (connection_) connection_->drop();
    if (probe_) probe_->drop();
    // Lets go of the session's share only; a loop still unwinding holds its own pointer to the
    // stream.
    connection_.reset();
    probe_.reset();
}

// ---------------------------------------------------------------------------
// Packets

void Session::on_packet(EnginePacket packet) {
    // Packets that arrive once closing has begun are ignored, so no handler runs after the
    // disconnect.
    if (state_ != State::Open) return;
    switch (packet.type) {
    case EngineType::Message:
        if (packet.binary) {
            // attachments of a binary packet, which this server does not take
            if (attachments_to_skip_ > 0) --attachments_to_skip_;
            return;
        }
        on_socketio(packet.data);
        return;
    case EngineType::Pong:
        pong_ = true;
        // Ends the heartbeat's wait for this pong at once instead of letting the timeout run its
        // course.
        if (awaiting_pong_) ping_timer_.cancel();
        return;
    case EngineType::Close: close("transport close", Ending::Now); return;
    case EngineType::Open:
    case EngineType::Ping:
    case EngineType::Upgrade:
    case EngineType::Noop: return;
    }
}

void Session::on_socketio(std::string_view text) {
    // A new text packet starts afresh, and attachments still owed by an earlier one are forgotten.
    attachments_to_skip_ = 0;
    auto packet = decode_packet(text, settings_.max_attachments);
    if (!packet) {
        // An unknown type, an ack id that is no number, an event that is no
        // array of a name and its arguments: the peer does not speak the
        // protocol, and nothing it sends after can be trusted to mean what
        // it seems to.
        socketio_log().debug("closing a session that sent an undecodable packet: {}", packet.error());
        close("parse error", Ending::Drop);
        return;
    }
    // Only a CONNECT opens a socket; anything else for a namespace without
    // one (before the CONNECT, or for a namespace this server has not), and
    // CONNECT_ERROR, which only a server sends, breaks the protocol.
    bool connect = packet->type == PacketType::Connect;
    // An event for "/" before its CONNECT ends the session, while a CONNECT for "/other" passes
    // here and is refused politely below.
    if (packet->type == PacketType::ConnectError || (!connect && (packet->nsp != "/" || !socket_connected_))) {
        socketio_log().debug("closing a session that sent a packet of type {} with no socket for it",
                             static_cast<int>(packet->type));
        close("parse error", Ending::Drop);
        return;
    }
    if (packet->attachments > 0) {
        attachments_to_skip_ = packet->attachments;
        socketio_log().debug("dropping a binary packet: only JSON is taken");
        return;
    }
    // Only a CONNECT gets this far with another namespace. The session stays open, so the client
    // can still connect to "/" within the time limit.
    if (packet->nsp != "/") {
        json::Object message;
        message.emplace("message", json::Value("Invalid namespace"));
        push(encode_engine_packet(EngineType::Message,
                                  encode_packet({PacketType::ConnectError, packet->nsp, std::nullopt, 0,
                                                 json::Value(std::move(message))})));
        return;
    }
    switch (packet->type) {
    case PacketType::Connect: on_connect(*packet); return;
    case PacketType::Disconnect:
        if (socket_connected_) close("client namespace disconnect", Ending::Flush);
        return;
    case PacketType::Event: on_event(*packet); return;
    case PacketType::Ack:
    case PacketType::ConnectError:
    case PacketType::BinaryEvent:
    case PacketType::BinaryAck: return;
    }
}

// A second CONNECT is ignored. The first goes through the middleware, and a refusal is answered
// but leaves the session open until the connect timer ends it.
void Session::on_connect(const Packet&) {
    if (socket_connected_) return;
    if (engine_->root.middleware) {
        auto admitted = engine_->root.middleware(first_request_, extensions);
        if (!admitted) {
            json::Object message;
            message.emplace("message", json::Value(admitted.error()));
            push(encode_engine_packet(EngineType::Message,
                                      encode_packet({PacketType::ConnectError, "/", std::nullopt, 0,
                                                     json::Value(std::move(message))})));
            return;
        }
    }
    socket_connected_ = true;
    socket_open = true;
    connect_timer_.cancel();
    // Being admitted takes the session out of the strangers' pool. The owner is asked for only
    // now, as it is worked out from the extensions passed to the middleware.
    if (standing_ == Standing::Stranger) {
        standing_ = Standing::Paired;
        engine_->vouch(sid, engine_->root.owner ? engine_->root.owner(extensions) : std::nullopt);
    }
    json::Object answer;
    answer.emplace("sid", json::Value(socket_id));
    // Queued before the app's connection handler runs, so the client learns of its socket before
    // any event that handler sends.
    push(encode_engine_packet(EngineType::Message,
                              encode_packet({PacketType::Connect, "/", std::nullopt, 0, json::Value(std::move(answer))})));
    if (engine_->root.on_connection) {
        Socket socket(*this);
        engine_->root.on_connection(socket);
    }
}

void Session::on_event(Packet& packet) {
    if (!socket_connected_) return;
    auto& items = packet.data->as_array();
    if (!items.front().is_string()) return;
    Ack ack;
    if (packet.id) {
        // The counter is shared with the Ack objects and tested before another is made, so at most
        // max_pending_acks are outstanding.
        if (live_acks_->load() >= settings_.max_pending_acks) {
            socketio_log().warn("socket {} has {} acknowledgements unanswered: disconnecting it", socket_id,
                                settings_.max_pending_acks);
            server_disconnect();
            return;
        }
        // Holds only a weak pointer, so an app that keeps an Ack for long does not keep the
        // session alive.
        ack = Ack(weak_from_this(), *packet.id, live_acks_);
    }
    auto handler = handlers.find(items.front().as_string());
    if (handler == handlers.end()) return;
    // Moves everything after the event's name out of the packet: ["move",1,2] calls the handler
    // for "move" with 1 and 2.
    json::Array args(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    auto call = handler->second;  // the handler may replace itself
    call(std::move(args), std::move(ack));
}

void Session::server_disconnect() {
    if (!socket_connected_ || state_ != State::Open) return;
    // The packet is queued while the session is still open and the close flushes, so the client
    // receives the disconnect before the transport ends.
    push(encode_engine_packet(EngineType::Message, encode_packet({PacketType::Disconnect, "/", std::nullopt, 0, std::nullopt})));
    close("server namespace disconnect", Ending::Flush);
}

// Runs the app's handler at most once, and only for a socket that was connected. The flags are
// cleared first, so anything the handler tries to send is refused, and the event handlers are
// released along with whatever they hold.
void Session::notify_disconnect(std::string_view reason) {
    if (!socket_connected_) return;
    socket_connected_ = false;
    socket_open = false;
    auto handler = std::move(disconnect_handler);
    disconnect_handler = nullptr;
    handlers.clear();
    if (handler) handler(reason);
}

}  // namespace tessaline::socketio::detail
