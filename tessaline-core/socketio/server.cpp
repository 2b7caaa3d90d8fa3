/*
 * Routes HTTP requests to socket.io sessions and carries the application's calls to them.
 * Server::handle reads the query: with a session id the request becomes a poll, a post or a
 * WebSocket entry of that session; without one a new session is made and must be admitted by the
 * engine before its handshake starts. The handshakes, polls, posts and WebSocket runs started here
 * are spawned on the session's strand, behind deferred or upgrade answers. Ack, SocketHandle and
 * Server::broadcast encode on the calling thread and pass the finished text to the session's
 * send_message.
 */
#include "socketio/server.hpp"

#include "socketio/engine.hpp"

#include "http/content_length.hpp"
#include "http/deferred.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline::socketio {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using detail::EngineError;
using detail::Session;
using detail::Transport;

namespace {

// An absent parameter and an empty one are kept apart here; handle then treats an empty sid like a
// missing one.
struct Query {
    std::optional<std::string> transport;
    std::optional<std::string> sid;
    std::optional<std::string> eio;
};

// Splits at '&' and '=' before decoding, so that an encoded separator stays part of its name or
// value. Other names are skipped.
Query read_query(std::optional<std::string_view> text) {
    Query query;
    if (!text) return query;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('&');
        auto part = rest.substr(0, end);
        auto eq = part.find('=');
        auto name = http::percent_decode(part.substr(0, eq), true);
        // A part without '=' is a name with an empty value.
        auto value = eq == std::string_view::npos ? std::string() : http::percent_decode(part.substr(eq + 1), true);
        // the first of each name counts, as in a query parser's first value
        if (name == "transport" && !query.transport) query.transport = std::move(value);
        if (name == "sid" && !query.sid) query.sid = std::move(value);
        if (name == "EIO" && !query.eio) query.eio = std::move(value);
        // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return query;
}

// The whole header value is compared, ignoring case.
bool asks_websocket(const http::Request& request) {
    auto upgrade = request.headers.find("upgrade");
    return upgrade && http::iequals(*upgrade, "websocket");
}

// Makes a copy of the head that the upgrade handler can own, since it runs after handle has
// returned. The body is left out, and insert keeps repeated fields where set would replace them.
bhttp::request<bhttp::empty_body> beast_request(const http::Request& request) {
    bhttp::request<bhttp::empty_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(request.version);
    for (const auto& field : request.headers.fields()) out.insert(field.name, field.value);
    return out;
}

// Runs `work` on the session's strand for a deferred answer.
http::Response on_strand(std::shared_ptr<Session> session,
                         std::function<asio::awaitable<http::Response>(Session&)> work) {
    return http::later([session = std::move(session), work = std::move(work)]() -> asio::awaitable<http::Response> {
        // This lambda is a coroutine, and its captures live in the lambda object, not in the
        // coroutine frame. That object must outlast the await, as `work` runs on a plain reference
        // to the session it holds.
        co_return co_await asio::co_spawn(session->strand, work(*session), asio::use_awaitable);
    });
}

// Wraps a plain call in a coroutine, so that co_spawn can run it on the strand and hand back its
// result.
asio::awaitable<std::optional<http::Response>> begin_receiving(std::shared_ptr<Session> session) {
    co_return session->begin_receive();
}

// Awaitables are made in statements of their own: g++ 12 destroys argument
// temporaries that span a suspension twice.
asio::awaitable<http::Response> receive_post_body(std::shared_ptr<Session> session,
                                                  std::shared_ptr<http::BodyReader> reader, std::string whole,
                                                  std::optional<std::uint64_t> announced) {
    auto beginning = asio::co_spawn(session->strand, begin_receiving(session), asio::use_awaitable);
    auto refused = co_await std::move(beginning);
    // A response here is the session's refusal: the body stays unread and receive is not called.
    // Past this point a body that is too large or fails to arrive still goes to receive, so that
    // the session learns how the POST it let begin has ended.
    if (refused) co_return std::move(*refused);
    // Starts from the bytes that came with the request; a reader, if there is one, appends to
    // them.
    detail::PostBody body{detail::PostBody::Kind::Whole, std::move(whole)};
    const std::size_t limit = session->settings().max_payload;
    // An announced length over the limit settles the matter before any reading. One that equals
    // the limit is still accepted.
    if (announced && *announced > limit) {
        body.kind = detail::PostBody::Kind::TooLarge;
        reader.reset();  // nothing of it is read
    }
    while (reader) {
        auto reading = reader->read();
        auto piece = co_await std::move(reading);
        // The result has two layers: an empty outer one is a failed read, an empty inner one the
        // end of the body.
        if (!piece) {
            body.kind = detail::PostBody::Kind::Failed;
            break;
        }
        if (!*piece) break;
        // Checked before appending, and needed even with an announced length in range, because
        // that length may be absent. With a limit of 100 and 60 bytes held, a piece of 40 fits and
        // one of 41 ends the reading.
        if (body.bytes.size() + (*piece)->size() > limit) {
            body.kind = detail::PostBody::Kind::TooLarge;
            break;
        }
        body.bytes += **piece;
    }
    // A partial body is dropped, so the session sees either all the bytes or just the kind of
    // failure.
    if (body.kind != detail::PostBody::Kind::Whole) body.bytes.clear();
    auto handing = asio::co_spawn(session->strand, session->receive(std::move(body)), asio::use_awaitable);
    auto answer = co_await std::move(handing);
    co_return answer;
}

// A polling POST. The session hears of it before its body is read, so that
// a second one meanwhile is refused instead of taken first; the body is
// read here, off the session's strand, no further than the engine takes.
http::Response receive_post(std::shared_ptr<Session> session, http::Request& request) {
    // The reader and the body are moved out of the request, and the length is read now, because
    // the work runs after handle has returned.
    return http::later([session = std::move(session), reader = std::move(request.body_reader),
                        whole = std::move(request.body), announced = http::content_length(request.headers)] {
        // This lambda is no coroutine itself: it passes its captures by value, so the frame of
        // receive_post_body owns them across its suspensions.
        return receive_post_body(session, reader, whole, announced);
    });
}

// `fresh` is true when this connection opens the session and false when it joins one already found
// by its id. The session and the copied request are held by the handler until the stream arrives.
http::Response websocket_entry(std::shared_ptr<Session> session, const http::Request& request, bool fresh) {
    http::Response response = http::Response::empty(101);
    response.upgrade = std::make_shared<http::UpgradeHandler>();
    response.upgrade->writes_answer = true;
    response.upgrade->run = [session = std::move(session), request = beast_request(request),
                             fresh](std::unique_ptr<http::UpgradedStream> stream) -> asio::awaitable<void> {
        co_await asio::co_spawn(session->strand, session->run_websocket(std::move(stream), request, fresh),
                                asio::use_awaitable);
    };
    return response;
}

// A handshake that already carries what the namespace admits (a paired
// app's token) makes a paired app's session: strangers, however many, then
// never take its place. What the middleware attached names its owner.
struct Sorted {
    detail::Standing standing;
    std::optional<SessionOwner> owner;
};

// Strangers are not turned away here. A refusal by the middleware only chooses the pool, and its
// error text is dropped.
Sorted sort_handshake(const Namespace& root, const http::Request& handshake) {
    // Without a middleware everyone counts as paired, with no owner and therefore no cap per
    // owner.
    if (!root.middleware) return {detail::Standing::Paired, std::nullopt};
    Extensions attached;
    if (!root.middleware(handshake, attached)) return {detail::Standing::Stranger, std::nullopt};
    // The owner has to be read now, as `attached` ends with this function.
    return {detail::Standing::Paired, root.owner ? root.owner(attached) : std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

Server::Server(asio::any_io_executor executor, Namespace root, Settings settings)
    : engine_(std::make_shared<detail::Engine>(std::move(executor), std::move(root), settings)) {}

// The engine is shared and was handed to the sessions as well, so letting go of the pointer need
// not end them; they are closed explicitly.
Server::~Server() { engine_->close_all(); }

bool Server::serves(std::string_view path) { return path.starts_with("/socket.io"); }

http::BodyPolicy Server::body_policy() { return http::BodyPolicy::stream_in_time(); }

http::Response Server::handle(http::Request& request) {
    auto query = read_query(request.query());
    // An absent transport equals neither name, so it gets the same error as an unknown one.
    bool websocket = query.transport == "websocket";
    if (!websocket && query.transport != "polling") return detail::engine_error(EngineError::UnknownTransport);
    bool upgrade = asks_websocket(request);

    if (query.sid && !query.sid->empty()) {
        auto session = engine_->find(*query.sid);
        if (!session) return detail::engine_error(EngineError::UnknownSid);
        if (websocket) {
            // Beast writes HTTP/1.1 as 11. The upgrade used here exists only in that version and
            // only for GET.
            if (!upgrade || request.version != 11 || request.method != "GET")
                return detail::engine_error(EngineError::BadRequest);
            return websocket_entry(std::move(session), request, false);
        }
        if (request.method == "GET") return on_strand(std::move(session), [](Session& s) { return s.poll(); });
        if (request.method == "POST") return receive_post(std::move(session), request);
        return detail::engine_error(EngineError::BadRequest);
    }

    // The handshake is checked in full before the middleware runs or a session is made, so a
    // malformed request costs neither. The protocol version is asked for only here; requests that
    // carry a session id are not tested for it.
    if (request.method != "GET") return detail::engine_error(EngineError::BadHandshakeMethod);
    if (websocket && (!upgrade || request.version != 11)) return detail::engine_error(EngineError::BadRequest);
    if (query.eio != "4") return detail::engine_error(EngineError::UnsupportedProtocolVersion);
    auto sorted = sort_handshake(engine_->root, request);
    auto session = std::make_shared<Session>(engine_, request, websocket ? Transport::WebSocket : Transport::Polling,
                                             sorted.standing);
    // Admission comes before any answer is prepared: each outcome but Added returns at once, and
    // no handshake or WebSocket run starts for a refused session. A full owner gets an answer of
    // its own, while a full pool and a closed engine share the 503.
    switch (engine_->add(session, sorted.standing, sorted.owner)) {
    case detail::Admission::Added: break;
    case detail::Admission::OwnerFull: return detail::owner_full_answer();
    case detail::Admission::PoolFull:
    case detail::Admission::Closed: return http::Response::empty(503);
    }
    if (websocket) return websocket_entry(std::move(session), request, true);
    return on_strand(std::move(session), [](Session& s) { return s.handshake(); });
}

// The event name becomes the first element of the array. Event "hello" with the argument 1 goes
// out as `42["hello",1]`: 4 for the engine.io message, 2 for the socket.io event.
void Server::broadcast(std::string_view event, json::Array args) {
    json::Array items;
    items.reserve(args.size() + 1);
    items.emplace_back(event);
    for (auto& arg : args) items.push_back(std::move(arg));
    auto text = std::make_shared<const std::string>(encode_engine_packet(
        EngineType::Message, encode_packet({PacketType::Event, "/", std::nullopt, 0, json::Value(std::move(items))})));
    // The sessions share one immutable string. Results are ignored, so one session that does not
    // take the text does not keep it from the others.
    for (const auto& session : engine_->snapshot()) session->send_message(text);
}

void Server::close_all() { engine_->close_all(); }

std::size_t Server::session_count() const { return engine_->size(); }

const Settings& Server::settings() const { return engine_->settings; }

// ---------------------------------------------------------------------------
// Ack

Ack::Ack(std::weak_ptr<Session> session, std::uint64_t id, std::shared_ptr<std::atomic<std::size_t>> live)
    : session_(std::move(session)), id_(id), live_(std::move(live)), armed_(true) {
    // Each armed Ack holds one count in the shared counter, and release gives it back exactly
    // once.
    live_->fetch_add(1);
}

// Disarming the source moves the count along with the answer. Otherwise both destructors would
// subtract it.
Ack::Ack(Ack&& other) noexcept
    : session_(std::move(other.session_)), id_(other.id_), live_(std::move(other.live_)),
      armed_(std::exchange(other.armed_, false)) {}

Ack& Ack::operator=(Ack&& other) noexcept {
    if (this != &other) {
        // Gives back the count this object held before the new one takes its place. The
        // self-assignment test above keeps an Ack from releasing itself.
        release();
        session_ = std::move(other.session_);
        id_ = other.id_;
        live_ = std::move(other.live_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

Ack::~Ack() { release(); }

void Ack::release() {
    // A default or moved-from Ack has no counter to touch, so this test must come before live_ is
    // used.
    if (!armed_) return;
    armed_ = false;
    live_->fetch_sub(1);
}

bool Ack::operator()(json::Array args) {
    if (!armed_) return false;
    auto session = session_.lock();
    std::uint64_t id = id_;
    // Disarms before sending, so a second call returns false even when this send fails, and the
    // count is returned even if the session is gone. Id 12 with the argument true is sent as
    // `4312[true]`.
    release();
    if (!session) return false;
    return session->send_message(std::make_shared<const std::string>(encode_engine_packet(
        EngineType::Message, encode_packet({PacketType::Ack, "/", id, 0, json::Value(std::move(args))}))));
}

// ---------------------------------------------------------------------------
// SocketHandle and Socket

const std::string& SocketHandle::id() const { return session_->socket_id; }

bool SocketHandle::emit(std::string_view event, json::Array args) const {
    // The socket may still close after this check, so the result of send_message has the last
    // word.
    if (!session_ || !session_->socket_open.load()) return false;
    json::Array items;
    items.reserve(args.size() + 1);
    items.emplace_back(event);
    for (auto& arg : args) items.push_back(std::move(arg));
    return session_->send_message(std::make_shared<const std::string>(encode_engine_packet(
        EngineType::Message, encode_packet({PacketType::Event, "/", std::nullopt, 0, json::Value(std::move(items))}))));
}

// On an empty handle this does nothing, and the same holds for pausing and resuming.
void SocketHandle::disconnect() const {
    if (session_) session_->post_disconnect();
}

bool SocketHandle::connected() const { return session_ && session_->socket_open.load(); }

void SocketHandle::pause_reading() const {
    if (session_) session_->pause_reading();
}

void SocketHandle::resume_reading() const {
    if (session_) session_->resume_reading();
}

const std::string& Socket::id() const { return session_.socket_id; }

const Extensions& Socket::extensions() const { return session_.extensions; }

// Writes straight into the session's handler table without a lock, which relies on being called
// from the connection handler, on the session's strand.
void Socket::on(std::string event, EventHandler handler) { session_.handlers[std::move(event)] = std::move(handler); }

void Socket::on_disconnect(DisconnectHandler handler) { session_.disconnect_handler = std::move(handler); }

// The handle shares ownership, so the session object lives as long as any copy is kept, even after
// the socket has closed; connected() tells the two apart.
SocketHandle Socket::handle() const { return SocketHandle(session_.shared_from_this()); }

}  // namespace tessaline::socketio
