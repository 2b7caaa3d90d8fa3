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
// request body's reader taking bytes, and the next piece of a streamed
// response.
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
using ConnectionEvent = std::variant<BytesIn, ReadEnded, Answered, Consumed, Piece>;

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
    std::size_t header_list = 0;         // the head's size as RFC 9113 counts it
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

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto& state = s->streams[frame->hd.stream_id];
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

boost::asio::awaitable<void> read_loop(UpgradedStream& stream, QueueSender<ConnectionEvent> events) {
    std::vector<char> buffer(16384);
    try {
        for (;;) {
            auto got = co_await stream.read_some(boost::asio::buffer(buffer));
            if (got == 0) break;
            events.try_send(BytesIn{std::string(buffer.data(), got)});
        }
        events.try_send(ReadEnded{});
    } catch (const boost::system::system_error& e) {
        events.try_send(ReadEnded{e.code() == boost::asio::error::connection_reset ? "" : e.code().message()});
    }
}

// Closes the stream of a connection that has had no stream open and sent
// nothing for `idle`; ends when `timer` is cancelled.
boost::asio::awaitable<void> watch_idle(boost::asio::steady_timer& timer, const Session& s, UpgradedStream& stream,
                                        const std::chrono::steady_clock::time_point& last_read,
                                        std::chrono::steady_clock::duration idle) {
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        timer.expires_at(std::max(last_read, s.streams.empty() ? last_read : now) + idle);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        if (s.streams.empty() && std::chrono::steady_clock::now() >= last_read + idle) {
            stream.close();
            co_return;
        }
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
                                         std::optional<std::chrono::steady_clock::duration> idle) {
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
    // Ended streams are forgotten at once: nghttp2 would otherwise keep them
    // for the priority tree, and a connection held open for hours would grow
    // with every request it ever carried. Windows open only as bodies are
    // taken, so a slow reader holds the client back.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_closed_streams(options, 1);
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
    auto reader = spawn_task(executor, "http2 reader", read_loop(*stream, events_tx));
    // A connection with nothing open and nothing said holds a descriptor
    // for no one: closed once it has been idle long enough.
    auto last_read = std::chrono::steady_clock::now();
    boost::asio::steady_timer idle_timer(executor);
    std::optional<TaskHandle> idle_watch;
    if (idle) idle_watch = spawn_task(executor, "http2 idle", watch_idle(idle_timer, s, *stream, last_read, *idle));
    std::size_t deferred_running = 0;
    bool reading = true;
    bool broken = false;  // nghttp2 gave up on the session: GOAWAY, then close

    auto take = [&](ConnectionEvent& event) {
        if (auto* in = std::get_if<BytesIn>(&event)) {
            if (broken) return;  // nothing more is read from a broken session
            last_read = std::chrono::steady_clock::now();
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
        }
    };
    std::string out;  // what nghttp2 has to send, gathered for one write

    try {
        for (;;) {
            auto event = co_await events.recv();
            if (!event) break;
            take(*event);
            // Whatever else has arrived meanwhile is answered in the same turn.
            for (auto more = events.try_recv(); more; more = events.try_recv()) take(*more);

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
                }
                if (failed || (s.consume.empty() && s.reset.empty())) break;
            }
            if (failed) reading = false;
            for (auto id : std::exchange(s.want_piece, {})) {
                auto it = s.streams.find(id);
                if (it == s.streams.end() || !it->second.stream || it->second.fetching) continue;
                it->second.fetching = true;
                spawn_task(executor, "http2 answer body", fetch_piece(it->second.stream, id, events_tx));
            }
            if (!out.empty()) co_await stream->write(boost::asio::buffer(out));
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
    idle_timer.cancel();
    // the reader and the idle watch hold references to the stream: let them
    // finish before the stream goes
    co_await reader.join();
    if (idle_watch) co_await idle_watch->join();
}

}  // namespace tessaline::http
