#include "http/http2.hpp"

#include "http/content_length.hpp"
#include "http/deferred.hpp"
#include "http/log.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

namespace tessaline::http {

namespace {

// What wakes the connection's loop: bytes from the client, the end of its
// stream, the answer of a request that was not ready at once, a streamed
// request body's reader taking bytes, the next piece of a streamed
// response, and the clock's turn to look at the time limits.
struct BytesIn {
    std::string bytes;
};
struct ReadEnded {
    std::string error;  // empty: the client closed
};
struct Answered {
    std::int32_t stream_id;
    Response response;
    bool head_request;
};
struct Consumed {
    std::int32_t stream_id;
    std::size_t bytes;
};
struct Piece {
    std::int32_t stream_id;
    BodyPiece piece;
};
struct CheckTime {};
using ConnectionEvent = std::variant<BytesIn, ReadEnded, Answered, Consumed, Piece, CheckTime>;

using Clock = std::chrono::steady_clock;

// Holds the reader back while the loop writes, or while it has not taken
// what was read, so that a client that sends without reading meets TCP's
// push-back (as HTTP/1.1 on the same listener does) instead of a queue
// that grows without bound: nghttp2 only sees bytes, and applies its flood
// checks and stream limit, as fast as the connection answers.
struct ReadGate {
    explicit ReadGate(const boost::asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
    // Bytes read and not yet given to nghttp2 past which the reader waits.
    static constexpr std::size_t kReadAhead = 64 * 1024;
    boost::asio::steady_timer wake;
    std::size_t queued = 0;
    bool writing = false;
    bool closed = false;
    bool held() const { return !closed && (writing || queued >= kReadAhead); }
    void release() {
        if (!held()) wake.cancel();
    }
};

// A streamed request body: the session hands over DATA as it arrives (no
// more than the stream's window), and the flow-control window opens again
// only as the handler takes the bytes.
class Http2Body final : public BodyReader {
public:
    Http2Body(std::int32_t stream_id, QueueReceiver<BodyPiece> pieces, QueueSender<ConnectionEvent> events)
        : stream_id_(stream_id), pieces_(std::move(pieces)), events_(std::move(events)) {}

    boost::asio::awaitable<BodyPiece> read() override {
        if (ended_) co_return failure_.empty() ? BodyPiece(std::optional<std::string>()) : BodyPiece(fail(failure_));
        auto item = co_await pieces_.recv();
        if (!item) {
            ended_ = true;
            co_return std::optional<std::string>();
        }
        if (!*item) {
            ended_ = true;
            failure_ = item->error().message();
            co_return std::move(*item);
        }
        if (*item && **item) events_.try_send(Consumed{stream_id_, (**item)->size()});
        co_return std::move(*item);
    }

    bool used_up() const override { return ended_; }

private:
    std::int32_t stream_id_;
    QueueReceiver<BodyPiece> pieces_;
    QueueSender<ConnectionEvent> events_;
    bool ended_ = false;
    std::string failure_;
};

struct StreamState {
    Request request;
    Clock::time_point opened;            // its first HEADERS frame began
    std::size_t header_list = 0;         // the head's size as RFC 9113 counts it
    bool head_held = false;              // `header_list` counts in the session's budget
    const BodyPolicy* policy = nullptr;  // chosen once the head is complete
    bool request_ended = false;          // the client's END_STREAM came
    bool dispatched = false;             // given to the handler, or answered early
    bool discard = false;                // the body is not wanted any more
    std::size_t unconsumed = 0;          // handed to the reader, not yet taken
    QueueSender<BodyPiece> body_feed;    // streamed bodies: the reader's side

    // the answer
    std::string body;
    std::size_t sent = 0;
    std::shared_ptr<BodyStream> stream;
    std::optional<std::uint64_t> announced;  // its "content-length"
    std::uint64_t streamed = 0;
    bool stream_ended = false;
    bool fetching = false;
};

struct Ready {
    std::int32_t stream_id;
    bool too_large;  // answered by the policy instead of the handler
};

struct Session {
    nghttp2_session* session = nullptr;
    PeerInfo peer;
    // The decoded heads of the streams not yet answered, as `header_list`
    // counts them: the per-stream limit alone lets a few bytes of HPACK on
    // the wire hold a hundred heads at that limit on one connection.
    std::size_t heads_held = 0;
    Clock::time_point last_frame = Clock::now();  // the last whole frame from the client
    Clock::time_point last_read = last_frame;     // the last bytes from the client
    const Router* router = nullptr;
    QueueSender<ConnectionEvent> events;
    std::map<std::int32_t, StreamState> streams;
    std::vector<Ready> ready;
    // Work the callbacks leave for after nghttp2 returns.
    std::vector<std::pair<std::int32_t, std::size_t>> consume;
    std::vector<std::int32_t> reset;       // answered before their body ended
    std::vector<std::int32_t> want_piece;  // streamed answers waiting for bytes

    ~Session() {
        if (session) nghttp2_session_del(session);
    }
};

std::string_view view(const std::uint8_t* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

// The decoded heads a connection may hold for streams not yet answered;
// new streams past it are refused (the client may try them again later).
constexpr std::size_t kHeadBudget = 256 * 1024;

void release_head(Session& s, StreamState& state) {
    if (!state.head_held) return;
    state.head_held = false;
    s.heads_held -= std::min(s.heads_held, state.header_list);
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (s->heads_held >= kHeadBudget) {
            // its head is decoded (HPACK needs it) but never kept
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto& state = s->streams[frame->hd.stream_id];
        state.opened = Clock::now();
        state.head_held = true;
        state.request.version = 20;
        state.request.peer = s->peer;
        state.request.target.clear();
    }
    return 0;
}

// The largest head a request may have, as HTTP/1.1 on the same listener
// allows. HPACK lets a few bytes on the wire name a table entry of 4 KB, so
// what the client sends says nothing of what decoding it makes.
constexpr std::uint32_t kMaxHeaderList = 64 * 1024;

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end()) return 0;
    auto& state = it->second;
    state.header_list += namelen + valuelen + 32;
    if (state.head_held) s->heads_held += namelen + valuelen + 32;
    if (state.header_list > kMaxHeaderList) {
        // nghttp2 resets the stream and decodes the rest of the block
        // without handing it to us; what was collected goes now.
        state.request = Request{};
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto& request = state.request;
    auto n = view(name, namelen);
    auto v = view(value, valuelen);
    if (n == ":method")
        request.method = std::string(v);
    else if (n == ":path")
        request.target = std::string(v);
    else if (n == ":authority")
        request.headers.add("host", std::string(v));
    else if (!n.starts_with(":"))
        request.headers.add(std::string(n), std::string(v));
    return 0;
}

// Streams a client may have open at once, announced in our SETTINGS; more
// are refused, so one connection cannot hold unbounded work and memory.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The body bytes a client may send ahead of a stream's reader, and ahead of
// all of the connection's readers together.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

void refuse_too_large(Session& s, std::int32_t stream_id, StreamState& state) {
    state.discard = true;
    state.dispatched = true;
    state.request.body.clear();
    s.ready.push_back({stream_id, true});
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(stream_id);
    if (it == s->streams.end()) {
        s->consume.emplace_back(stream_id, len);
        return 0;
    }
    auto& state = it->second;
    if (state.discard || !state.policy) {
        s->consume.emplace_back(stream_id, len);
        return 0;
    }
    if (state.policy->streamed) {
        state.unconsumed += len;
        state.body_feed.try_send(std::optional<std::string>(std::string(view(data, len))));
        return 0;
    }
    s->consume.emplace_back(stream_id, len);
    if (state.request.body.size() + len > state.policy->limit) {
        refuse_too_large(*s, stream_id, state);
        return 0;
    }
    state.request.body.append(view(data, len));
    return 0;
}

// The head is complete: the route's policy decides how the body is taken.
void head_complete(Session& s, std::int32_t stream_id, StreamState& state, bool ended) {
    state.policy = &s.router->body_policy(state.request);
    if (ended) {
        state.dispatched = true;
        s.ready.push_back({stream_id, false});
        return;
    }
    if (state.policy->streamed) {
        auto [feed, pieces] = unbounded_queue<BodyPiece>();
        state.body_feed = std::move(feed);
        state.request.body_reader = std::make_shared<Http2Body>(stream_id, std::move(pieces), s.events);
        state.dispatched = true;
        s.ready.push_back({stream_id, false});
        return;
    }
    if (auto length = content_length(state.request.headers); length && *length > state.policy->limit)
        refuse_too_large(s, stream_id, state);
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    s->last_frame = Clock::now();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end()) return 0;
    auto& state = it->second;
    bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        head_complete(*s, frame->hd.stream_id, state, ended);
    if (!ended) return 0;
    state.request_ended = true;
    state.body_feed = {};  // the streamed body's end
    if (!state.dispatched) {
        state.dispatched = true;
        s->ready.push_back({frame->hd.stream_id, false});
    }
    return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = s->streams.find(frame->hd.stream_id);
    // The answer is complete while the body is still coming: the rest of it
    // is refused with the stream.
    if (it != s->streams.end() && !it->second.request_ended) s->reset.push_back(frame->hd.stream_id);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(stream_id);
    if (it == s->streams.end()) return 0;
    auto& state = it->second;
    if (state.body_feed && !state.request_ended)
        state.body_feed.try_send(BodyPiece(fail("the request body was cut off")));
    // What the reader never took still counts against the connection.
    if (state.unconsumed > 0) s->consume.emplace_back(stream_id, state.unconsumed);
    release_head(*s, state);
    s->streams.erase(it);
    return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(stream_id);
    if (it == s->streams.end()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    auto& state = it->second;
    std::size_t n = std::min(length, state.body.size() - state.sent);
    std::memcpy(buf, state.body.data() + state.sent, n);
    state.sent += n;
    if (state.sent == state.body.size()) {
        if (!state.stream || state.stream_ended) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            // waits for the producer's next piece
            if (!state.fetching) s->want_piece.push_back(stream_id);
            return NGHTTP2_ERR_DEFERRED;
        }
    }
    return static_cast<ssize_t>(n);
}

bool connection_specific(std::string_view lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade";
}

void submit(Session& s, std::int32_t stream_id, Response response, bool head_request) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    bool has_length = false;
    for (const auto& h : response.headers.fields()) {
        std::string lower = h.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (connection_specific(lower)) continue;
        has_length = has_length || lower == "content-length";
        fields.emplace_back(std::move(lower), h.value);
    }
    bool no_body_status = response.status == 204 || response.status == 304 || response.status < 200;
    if (!has_length && !no_body_status && !response.stream)
        fields.emplace_back("content-length", std::to_string(response.body.size()));

    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }
    auto it = s.streams.find(stream_id);
    if (it != s.streams.end()) release_head(s, it->second);
    bool with_body = !head_request && !no_body_status && it != s.streams.end() &&
                     (response.stream || !response.body.empty());
    if (with_body) {
        auto& state = it->second;
        state.body = std::move(response.body);
        state.sent = 0;
        state.stream = std::move(response.stream);
        if (state.stream) state.announced = content_length(response.headers);
        nghttp2_data_provider provider{};
        provider.read_callback = read_body;
        nghttp2_submit_response(s.session, stream_id, nva.data(), nva.size(), &provider);
    } else {
        nghttp2_submit_response(s.session, stream_id, nva.data(), nva.size(), nullptr);
    }
}

// The next piece of a streamed answer has come.
void take_piece(Session& s, Piece& piece) {
    auto it = s.streams.find(piece.stream_id);
    if (it == s.streams.end()) return;  // the client reset the stream meanwhile
    auto& state = it->second;
    state.fetching = false;
    bool cut = !piece.piece;
    if (!cut && *piece.piece) {
        std::string& bytes = **piece.piece;
        state.streamed += bytes.size();
        cut = state.announced && state.streamed > *state.announced;
        state.body = std::move(bytes);
        state.sent = 0;
    } else if (!cut) {
        state.stream_ended = true;
        state.stream.reset();
        cut = state.announced && state.streamed != *state.announced;
    }
    if (cut) {
        state.stream.reset();
        nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, piece.stream_id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    nghttp2_session_resume_data(s.session, piece.stream_id);
}

boost::asio::awaitable<void> read_loop(UpgradedStream& stream, ReadGate& gate, QueueSender<ConnectionEvent> events) {
    std::vector<char> buffer(16384);
    try {
        for (;;) {
            while (gate.held()) {
                gate.wake.expires_at(Clock::time_point::max());
                co_await gate.wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            if (gate.closed) co_return;
            auto got = co_await stream.read_some(boost::asio::buffer(buffer));
            if (got == 0) break;
            gate.queued += got;
            events.try_send(BytesIn{std::string(buffer.data(), got)});
        }
        events.try_send(ReadEnded{});
    } catch (const boost::system::system_error& e) {
        events.try_send(ReadEnded{e.code() == boost::asio::error::connection_reset ? "" : e.code().message()});
    }
}

// Gives the loop its turn to look at the time limits, a few times per
// shortest limit, until `timer` is cancelled.
boost::asio::awaitable<void> tick(boost::asio::steady_timer& timer, QueueSender<ConnectionEvent> events,
                                  Clock::duration every) {
    for (;;) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        events.try_send(CheckTime{});
    }
}

// Why the connection must end now, if it must: a frame begun and not
// whole in time (bytes have come since the last whole frame), or nothing
// open and no whole frame for the idle time. A client that sends one byte
// now and then keeps neither from running out.
std::optional<std::string_view> overdue(const Session& s, const Http2Limits& limits, Clock::time_point now) {
    bool frame_begun = s.last_read > s.last_frame;
    if (frame_begun && now >= s.last_frame + limits.request) return "a frame did not come whole in time";
    if (s.streams.empty() && now >= s.last_frame + limits.idle) return "idle";
    return std::nullopt;
}

// Requests read whole before their handler runs (their head and a buffered
// body) that have not come whole in time: answered 408, and the rest of
// the stream refused.
void time_out_requests(Session& s, const Http2Limits& limits, Clock::time_point now) {
    for (auto& [id, state] : s.streams) {
        if (state.request_ended || now < state.opened + limits.request) continue;
        if (state.dispatched) {
            // A streamed body due whole in the same time fails its reader;
            // what still comes of it is dropped.
            if (state.body_feed && state.policy && state.policy->timed && !state.discard) {
                state.body_feed.try_send(BodyPiece(fail("the request body did not come whole in time")));
                state.body_feed = {};
                state.discard = true;
            }
            continue;
        }
        state.discard = true;
        state.dispatched = true;
        state.request = Request{};
        if (!state.policy) {  // its head is not whole: there is nothing to answer yet
            release_head(s, state);
            nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            continue;
        }
        submit(s, id, Response::text(408, "the request did not come whole in time", "text/plain; charset=utf-8"), false);
    }
}

boost::asio::awaitable<void> fetch_piece(std::shared_ptr<BodyStream> stream, std::int32_t stream_id,
                                         QueueSender<ConnectionEvent> events) {
    auto piece = co_await stream->next();
    events.try_send(Piece{stream_id, std::move(piece)});
}

}  // namespace

boost::asio::awaitable<void> serve_http2(std::unique_ptr<UpgradedStream> stream, PeerInfo peer,
                                         std::shared_ptr<const Router> router,
                                         std::optional<Http2Limits> limits) {
    Session s;
    s.peer = peer;
    s.router = router.get();
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    // nghttp2 keeps ended streams for a while, and so knows a frame on one
    // for what it is and answers it with STREAM_CLOSED. It keeps no more of
    // them than the concurrent streams we announce (it drops the oldest past
    // that, whether or not the client acknowledged our SETTINGS), so a
    // connection held open for hours stays flat: 23 KB more than forgetting
    // them at once, after 100 requests as after a million
    // (bench/http2_closed_streams.cpp). Windows open only as bodies are
    // taken, so a slow reader holds the client back.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_session_server_new2(&s.session, callbacks, &s, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(s.session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    auto end = [&](std::string_view why) {
        http_log().debug("connection with {} ended: {}", peer.to_string(), why);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    auto [events_tx, events] = unbounded_queue<ConnectionEvent>();
    s.events = events_tx;
    events_tx.try_send(BytesIn{stream->take_leftover()});
    // The reader and the deferred answers run beside this loop on the
    // connection's strand; only this loop touches the session and writes.
    ReadGate gate(executor);
    auto reader = spawn_task(executor, "http2 reader", read_loop(*stream, gate, events_tx));
    // A connection with nothing open and nothing said holds a descriptor
    // for no one, and so does one that dribbles its frames.
    boost::asio::steady_timer tick_timer(executor);
    std::optional<TaskHandle> ticker;
    if (limits)
        ticker = spawn_task(executor, "http2 clock",
                            tick(tick_timer, events_tx, std::max<Clock::duration>(limits->request / 4, std::chrono::milliseconds(50))));
    std::size_t deferred_running = 0;
    bool timed_out = false;
    bool reading = true;
    bool broken = false;  // nghttp2 gave up on the session: GOAWAY, then close

    auto take = [&](ConnectionEvent& event) {
        if (auto* in = std::get_if<BytesIn>(&event)) {
            gate.queued -= std::min(gate.queued, in->bytes.size());
            if (broken) return;  // nothing more is read from a broken session
            s.last_read = Clock::now();
            auto used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(in->bytes.data()),
                                                 in->bytes.size());
            if (used < 0) {
                // Errors it returns are fatal, and it queues no GOAWAY for
                // them: the client learns why, and the connection ends.
                end(nghttp2_strerror(static_cast<int>(used)));
                broken = true;
                reading = false;
                bool flood = used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
                nghttp2_session_terminate_session(s.session,
                                                  flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
            }
        } else if (auto* ended = std::get_if<ReadEnded>(&event)) {
            if (!ended->error.empty()) end(ended->error);
            reading = false;
        } else if (auto* answered = std::get_if<Answered>(&event)) {
            --deferred_running;
            submit(s, answered->stream_id, std::move(answered->response), answered->head_request);
        } else if (auto* consumed = std::get_if<Consumed>(&event)) {
            auto it = s.streams.find(consumed->stream_id);
            if (it != s.streams.end()) {
                it->second.unconsumed -= std::min(it->second.unconsumed, consumed->bytes);
                s.consume.emplace_back(consumed->stream_id, consumed->bytes);
            }
        } else if (auto* piece = std::get_if<Piece>(&event)) {
            take_piece(s, *piece);
        } else if (std::holds_alternative<CheckTime>(event) && limits) {
            auto now = Clock::now();
            if (auto why = overdue(s, *limits, now)) {
                if (*why != "idle") end(*why);
                timed_out = true;
                return;
            }
            time_out_requests(s, *limits, now);
        }
    };
    std::string out;  // what nghttp2 has to send, gathered for one write
    // Past this a turn writes what it has and comes back for the rest: many
    // answers (downloads) to a client that does not read would otherwise be
    // gathered whole.
    constexpr std::size_t kWriteBatch = 256 * 1024;
    bool more_to_send = false;

    try {
        for (;;) {
            if (!more_to_send) {
                auto event = co_await events.recv();
                if (!event) break;
                take(*event);
            }
            // Whatever else has arrived meanwhile is answered in the same turn.
            for (auto more = events.try_recv(); more && !timed_out; more = events.try_recv()) take(*more);
            gate.release();
            if (timed_out) break;

            auto ready = std::exchange(s.ready, {});
            for (auto [id, too_large] : ready) {
                auto it = s.streams.find(id);
                if (it == s.streams.end()) continue;
                bool head_request = it->second.request.method == "HEAD";
                if (too_large) {
                    submit(s, id, it->second.policy->too_large(), head_request);
                    continue;
                }
                Request request = std::move(it->second.request);
                Response response = router->handle(request);
                if (response.deferred) {
                    ++deferred_running;
                    spawn_task(executor, "http2 answer",
                               [](std::shared_ptr<Deferred> deferred, std::int32_t id, bool head,
                                  QueueSender<ConnectionEvent> events) -> boost::asio::awaitable<void> {
                                   Response r = co_await deferred->work();
                                   while (r.deferred) {
                                       auto next = std::move(r.deferred);
                                       r = co_await next->work();
                                   }
                                   events.try_send(Answered{id, std::move(r), head});
                               }(std::move(response.deferred), id, head_request, events_tx));
                    continue;
                }
                submit(s, id, std::move(response), head_request);
            }

            // One write per turn: frames written one by one would go out as
            // small segments, each its own system call. Sending may close
            // streams and ask for more: that is done before the write.
            out.clear();
            bool failed = false;
            more_to_send = false;
            for (;;) {
                for (auto [id, n] : std::exchange(s.consume, {})) nghttp2_session_consume(s.session, id, n);
                for (auto id : std::exchange(s.reset, {}))
                    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
                for (;;) {
                    const std::uint8_t* data = nullptr;
                    auto n = nghttp2_session_mem_send(s.session, &data);
                    if (n < 0) {
                        if (!broken) end(nghttp2_strerror(static_cast<int>(n)));
                        failed = true;
                        break;
                    }
                    if (n == 0) break;
                    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                    if (out.size() >= kWriteBatch) {
                        more_to_send = true;
                        break;
                    }
                }
                if (failed || more_to_send || (s.consume.empty() && s.reset.empty())) break;
            }
            if (failed) reading = false;
            for (auto id : std::exchange(s.want_piece, {})) {
                auto it = s.streams.find(id);
                if (it == s.streams.end() || !it->second.stream || it->second.fetching) continue;
                it->second.fetching = true;
                spawn_task(executor, "http2 answer body", fetch_piece(it->second.stream, id, events_tx));
            }
            if (!out.empty()) {
                gate.writing = true;
                co_await stream->write(boost::asio::buffer(out));
                gate.writing = false;
                gate.release();
            }
            bool session_done = !nghttp2_session_want_read(s.session) && !nghttp2_session_want_write(s.session);
            if (broken || session_done || (!reading && deferred_running == 0)) break;
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::connection_reset) end(e.code().message());
    }
    // Streamed bodies still being read learn that the connection is gone.
    for (auto& [id, state] : s.streams)
        if (state.body_feed && !state.request_ended)
            state.body_feed.try_send(BodyPiece(fail("the request body was cut off")));
    s.streams.clear();
    stream->close();
    gate.closed = true;
    gate.wake.cancel();
    tick_timer.cancel();
    // the reader and the clock hold references to the stream and the gate:
    // let them finish before those go
    co_await reader.join();
    if (ticker) co_await ticker->join();
}

}  // namespace tessaline::http
