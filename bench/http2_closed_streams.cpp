// What the server's HTTP/2 session holds on one long-lived connection after
// many requests, with nghttp2 keeping closed streams (so that a frame on one
// is answered with STREAM_CLOSED) and with nghttp2 told to forget them at
// once (nghttp2_option_set_no_closed_streams), side by side. The
// session is set up as the server's (100 concurrent streams announced, no
// automatic window updates) and talks to an nghttp2 client in memory, with
// an allocator that counts the bytes the server's session holds.
//
//   build/bench/http2_closed_streams [requests]

#include <nghttp2/nghttp2.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs an nghttp2 server session and a client session against each other in one process and
// records how many heap bytes the server side holds as requests pile up. The four allocator hooks
// keep this running total, and they reach it through the user pointer given to nghttp2. run()
// plays the requests in batches: the receive callback notes finished requests, run() answers them
// and pump() carries the bytes across. The total is read at marks of 10, 100, 1000 and so on,
// between batches. main() does this once per setting with the same marks, so that the two columns
// line up row by row.
struct Counter {
    long long live = 0;
};

void* counted_malloc(std::size_t size, void* user) {
    void* p = std::malloc(size);
    // The usable size is counted, not the requested one, because counted_free gets only a pointer
    // and must subtract exactly what was added here.
    if (p) static_cast<Counter*>(user)->live += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void counted_free(void* p, void* user) {
    if (!p) return;
    static_cast<Counter*>(user)->live -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void* counted_calloc(std::size_t n, std::size_t size, void* user) {
    void* p = std::calloc(n, size);
    if (p) static_cast<Counter*>(user)->live += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void* counted_realloc(void* p, std::size_t size, void* user) {
    auto* counter = static_cast<Counter*>(user);
    // The old size must be read before realloc, since p may no longer be valid after it. A block
    // going from 24 to 40 usable bytes adds 16.
    long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = std::realloc(p, size);
    if (q) counter->live += static_cast<long long>(malloc_usable_size(q)) - before;
    return q;
}

struct Server {
    // The session's allocator keeps a pointer to this counter, so the counter must outlive the
    // session.
    Counter counter;
    nghttp2_session* session = nullptr;
    std::vector<std::int32_t> to_answer;
};

int server_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // END_STREAM on the headers means that the request has no body and can be answered. The id is
    // only queued here; run() submits the answer once the receive call has returned.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        static_cast<Server*>(user)->to_answer.push_back(frame->hd.stream_id);
    return 0;
}

struct Client {
    int closed = 0;
};

int client_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
    ++static_cast<Client*>(user)->closed;
    return 0;
}

// Moves whatever either side has to send to the other until both are quiet.
void pump(nghttp2_session* from, nghttp2_session* to) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        // Bytes go one way only: what `to` queues in reply waits for a pump with the arguments
        // swapped. The data belongs to `from` and stays valid until its next send call, so it is
        // handed over at once. Zero means nothing is left, a negative value an error, and both end
        // the loop.
        auto n = nghttp2_session_mem_send(from, &data);
        if (n <= 0) return;
        nghttp2_session_mem_recv(to, data, static_cast<std::size_t>(n));
    }
}

long long run(long requests, bool keep_closed, const std::vector<long>& marks, std::vector<long long>& at_marks) {
    Server server;
    nghttp2_mem mem{&server.counter, counted_malloc, counted_free, counted_calloc, counted_realloc};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, server_frame_recv);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    if (!keep_closed) nghttp2_option_set_no_closed_streams(options, 1);
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_session_server_new3(&server.session, callbacks, &server, options, &mem);
    // nghttp2 has taken what it needs from the options and callbacks by now, so both can go while
    // the session lives on.
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1024 * 1024},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024}};
    nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, settings, 3);

    Client client;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, client_stream_close);
    nghttp2_session* peer = nullptr;
    nghttp2_session_client_new(&peer, callbacks, &client);
    nghttp2_session_callbacks_del(callbacks);
    // Even with no entries this frame is needed: HTTP/2 wants SETTINGS as the first frame from
    // each side.
    nghttp2_submit_settings(peer, NGHTTP2_FLAG_NONE, nullptr, 0);

    auto nv = [](const char* name, const char* value) {
        // nghttp2_nv has non-const pointers, hence the casts. With no flags set, nghttp2 makes its
        // own copies of name and value.
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                          std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv request[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":path", "/api/health"),
                                  nv(":authority", "127.0.0.1")};
    const nghttp2_nv answer[] = {nv(":status", "200"), nv("content-type", "application/json")};

    std::size_t mark = 0;
    // Ten streams in flight at a time, as a busy app keeps.
    for (long sent = 0; sent < requests;) {
        // The inner check on `sent` cuts the last batch short: 25 requests go out as 10, 10 and 5.
        for (int i = 0; i < 10 && sent < requests; ++i, ++sent)
            nghttp2_submit_request(peer, nullptr, request, 4, nullptr, nullptr);
        pump(peer, server.session);
        // With no data provider the answer is a single HEADERS frame that ends the stream, so
        // sending it closes the stream on both sides.
        for (auto id : server.to_answer) nghttp2_submit_response(server.session, id, answer, 2, nullptr);
        server.to_answer.clear();
        pump(server.session, peer);
        // Carries what the client queued while reading, such as its acknowledgement of the
        // server's settings, so that the count is taken with both sides at rest.
        pump(peer, server.session);
        while (mark < marks.size() && sent >= marks[mark]) {
            at_marks.push_back(server.counter.live);
            ++mark;
        }
    }
    // Must be read before the session is deleted, as deleting it hands its blocks back through
    // counted_free.
    long long live = server.counter.live;
    nghttp2_session_del(peer);
    nghttp2_session_del(server.session);
    if (client.closed != requests) std::fprintf(stderr, "only %d of %ld requests ended\n", client.closed, requests);
    return live;
}

}  // namespace

int main(int argc, char** argv) {
    long requests = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    std::vector<long> marks;
    // For 1,000,000 requests this gives six marks, 10 to 1,000,000. Below 10 requests there are
    // none and the table has only its heading.
    for (long m = 10; m <= requests; m *= 10) marks.push_back(m);
    std::vector<long long> kept, forgotten;
    run(requests, true, marks, kept);
    run(requests, false, marks, forgotten);
    std::printf("bytes the server's HTTP/2 session holds on one connection, after n requests (10 in flight)\n");
    std::printf("%12s %22s %22s %12s\n", "requests", "closed streams kept", "closed streams gone", "difference");
    for (std::size_t i = 0; i < marks.size(); ++i)
        std::printf("%12ld %22lld %22lld %12lld\n", marks[i], kept[i], forgotten[i], kept[i] - forgotten[i]);
    return 0;
}
