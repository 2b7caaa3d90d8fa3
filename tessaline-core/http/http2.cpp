#include "http/http2.hpp"

#include "http/deferred.hpp"
#include "http/log.hpp"
#include "runtime/task.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

namespace tessaline::http {

namespace {

struct StreamState {
    Request request;
    std::string body;  // of the response
    std::size_t sent = 0;
};

struct Session {
    nghttp2_session* session = nullptr;
    PeerInfo peer;
    std::map<std::int32_t, StreamState> streams;
    std::vector<std::int32_t> ready;  // streams whose request is complete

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

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end()) return 0;
    auto& request = it->second.request;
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

// The same bound on a request body as over HTTP/1.1.
constexpr std::size_t kBodyLimit = 512ull * 1024 * 1024;

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(stream_id);
    if (it == s->streams.end()) return 0;
    auto& body = it->second.request.body;
    if (body.size() + len > kBodyLimit) {
        s->streams.erase(it);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    body.append(view(data, len));
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->streams.contains(frame->hd.stream_id))
        s->ready.push_back(frame->hd.stream_id);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    static_cast<Session*>(user)->streams.erase(stream_id);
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
    if (state.sent == state.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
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
    if (!has_length && !no_body_status) fields.emplace_back("content-length", std::to_string(response.body.size()));

    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }
    auto it = s.streams.find(stream_id);
    bool with_body = !head_request && !no_body_status && !response.body.empty() && it != s.streams.end();
    if (with_body) {
        it->second.body = std::move(response.body);
        nghttp2_data_provider provider{};
        provider.read_callback = read_body;
        nghttp2_submit_response(s.session, stream_id, nva.data(), nva.size(), &provider);
    } else {
        nghttp2_submit_response(s.session, stream_id, nva.data(), nva.size(), nullptr);
    }
}

}  // namespace

namespace {

// What wakes the connection's loop: bytes from the client, the end of its
// stream, or the answer of a request that was not ready at once.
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
using ConnectionEvent = std::variant<BytesIn, ReadEnded, Answered>;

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

}  // namespace

boost::asio::awaitable<void> serve_http2(std::unique_ptr<UpgradedStream> stream, PeerInfo peer,
                                         std::shared_ptr<const Router> router) {
    Session s;
    s.peer = peer;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    // Ended streams are forgotten at once: nghttp2 would otherwise keep them
    // for the priority tree, and a connection held open for hours would grow
    // with every request it ever carried.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_closed_streams(options, 1);
    nghttp2_session_server_new2(&s.session, callbacks, &s, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));

    auto end = [&](std::string_view why) {
        http_log().debug("connection with {} ended: {}", peer.to_string(), why);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    auto [events_tx, events] = unbounded_queue<ConnectionEvent>();
    events_tx.try_send(BytesIn{stream->take_leftover()});
    // The reader and the deferred answers run beside this loop on the
    // connection's strand; only this loop touches the session and writes.
    auto reader = spawn_task(executor, "http2 reader", read_loop(*stream, events_tx));
    std::size_t deferred_running = 0;
    bool reading = true;

    auto take = [&](ConnectionEvent& event) {
        if (auto* in = std::get_if<BytesIn>(&event)) {
            auto used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(in->bytes.data()),
                                                 in->bytes.size());
            if (used < 0) end(nghttp2_strerror(static_cast<int>(used)));  // a GOAWAY is queued
        } else if (auto* ended = std::get_if<ReadEnded>(&event)) {
            if (!ended->error.empty()) end(ended->error);
            reading = false;
        } else if (auto* answered = std::get_if<Answered>(&event)) {
            --deferred_running;
            submit(s, answered->stream_id, std::move(answered->response), answered->head_request);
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
            for (auto id : ready) {
                auto it = s.streams.find(id);
                if (it == s.streams.end()) continue;
                Request request = std::move(it->second.request);
                bool head_request = request.method == "HEAD";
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
            // small segments, each its own system call.
            out.clear();
            for (;;) {
                const std::uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(s.session, &data);
                if (n < 0) {
                    end(nghttp2_strerror(static_cast<int>(n)));
                    reading = false;
                    break;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!out.empty()) co_await stream->write(boost::asio::buffer(out));
            bool session_done = !nghttp2_session_want_read(s.session) && !nghttp2_session_want_write(s.session);
            if (session_done || (!reading && deferred_running == 0)) break;
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::connection_reset) end(e.code().message());
    }
    stream->close();
    // the reader holds a reference to the stream: let it finish before the stream goes
    co_await reader.join();
}

}  // namespace tessaline::http
