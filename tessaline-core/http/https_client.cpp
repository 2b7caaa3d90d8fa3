#include "http/https_client.hpp"

#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "test_hooks.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <mutex>
#include <vector>

namespace tessaline::http {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct BodySink {
    ClientResponse* response;
    std::optional<std::size_t> limit;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    auto& body = sink->response->body;
    if (sink->limit && body.size() + size * count > *sink->limit) {
        // Returning short ends the transfer: nothing more of it is read.
        sink->response->body_cut = true;
        std::string().swap(body);
        return 0;
    }
    body.append(data, size * count);
    return size * count;
}

// Threads of each client's own pool at most: enough for a fan-out to every
// paired device at once. They start with the fan-out and end when idle.
constexpr std::size_t kClientThreads = 16;

// libcurl sends a request again on a fresh connection whenever a kept one
// gave no answer, even when the peer had read the whole request: a relay that
// read a push and dropped the connection would deliver it twice. A request
// goes out again only when not one byte of it had been written.
struct SendWatch {
    bool wrote = false;
    bool refused = false;
};

int watch_sent(CURL*, curl_infotype type, char*, size_t size, void* user) {
    if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && size > 0) static_cast<SendWatch*>(user)->wrote = true;
    return 0;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* watch = static_cast<SendWatch*>(user);
    if (watch->wrote) {
        watch->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<ClientResponse*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        response->headers = Headers();  // a new response head (after 100 Continue)
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        response->headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

}  // namespace

struct HttpClient::Impl {
    Options options;
    std::string roots;
    CURLSH* share = nullptr;
    std::mutex share_mutexes[CURL_LOCK_DATA_LAST];
    std::mutex idle_mutex;
    std::vector<CURL*> idle;  // easy handles to reuse
    std::atomic<long> opened{0};
    BlockingPool pool{kClientThreads};

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_mutexes[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_mutexes[data].unlock();
    }
    void idle_push(CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
        std::lock_guard lock(idle_mutex);
        idle.push_back(easy);
    }
};

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
    static CurlGlobal global;
    impl_->options = std::move(options);
    impl_->roots = std::string(builtin_root_certificates());
    if (!impl_->options.extra_root_pem.empty()) impl_->roots += "\n" + impl_->options.extra_root_pem;
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    // No exchange may still use the handles below.
    impl_->pool.join();
    for (auto* easy : impl_->idle) curl_easy_cleanup(easy);
    curl_share_cleanup(impl_->share);
}

long HttpClient::connections_opened() const { return impl_->opened.load(); }

namespace {

// State of one streamed transfer, reached from libcurl's callbacks.
struct ClientStream {
    const StreamHandlers* handlers = nullptr;
    StreamLimits limits;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_frame;
    Headers headers;
    int status = 0;
    bool head_done = false;
    std::optional<StreamError> failure;
};

size_t stream_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ClientStream*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        state->headers = Headers();
        auto blank = line.find(' ');
        state->status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
        return size * count;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            state->headers.add(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    }
    // the blank line that ends a head; an interim 1xx head is not the answer's
    if (state->status < 200 || state->head_done) return size * count;
    state->head_done = true;
    state->last_frame = std::chrono::steady_clock::now();
    if (auto accepted = state->handlers->on_head(state->status, state->headers); !accepted) {
        state->failure = StreamError{StreamError::Kind::Handler, std::move(accepted.error())};
        return 0;
    }
    return size * count;
}

size_t stream_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ClientStream*>(user);
    state->last_frame = std::chrono::steady_clock::now();
    if (auto written = state->handlers->on_frame(std::string_view(data, size * count)); !written) {
        state->failure = StreamError{StreamError::Kind::Handler, std::move(written.error())};
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<ClientStream*>(user);
    auto now = std::chrono::steady_clock::now();
    if (!state->head_done && now - state->started > state->limits.head) {
        state->failure = StreamError{StreamError::Kind::NoAnswer, Error("no answer")};
        return 1;
    }
    if (state->head_done && now - state->last_frame > state->limits.frame) {
        state->failure = StreamError{StreamError::Kind::FrameDeadline, Error("deadline has elapsed")};
        return 1;
    }
    return 0;
}

}  // namespace

std::expected<void, StreamError> HttpClient::stream(const ClientRequest& request, const StreamHandlers& handlers,
                                                    StreamLimits limits) {
    ClientStream state;
    state.handlers = &handlers;
    state.limits = limits;
    state.started = std::chrono::steady_clock::now();
    auto done = perform(request, [&](CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, stream_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, stream_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stream_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
    });
    if (state.failure) return std::unexpected(std::move(*state.failure));
    if (!done) return std::unexpected(StreamError{StreamError::Kind::Transport, Error(std::move(done.error().text))});
    return {};
}

std::expected<ClientResponse, ClientError> HttpClient::exchange_blocking(const ClientRequest& request) {
    ClientResponse response;
    BodySink sink{&response, request.body_limit};
    int status = 0;
    auto done = perform(
        request,
        [&](CURL* easy) {
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, write_header);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
        },
        &status);
    // A body cut at the limit still has its answer's status.
    if (!done && !response.body_cut) return std::unexpected(std::move(done.error()));
    response.status = done ? *done : status;
    return response;
}

Result<ClientResponse> HttpClient::send(const ClientRequest& request) {
    auto answer = exchange_blocking(request);
    if (!answer) return fail(std::move(answer.error().text));
    return std::move(*answer);
}

std::expected<int, ClientError> HttpClient::perform(const ClientRequest& request,
                                                    const std::function<void(void*)>& receive, int* status_out) {
    auto failed = [](std::string text, ClientError::Kind kind = ClientError::Kind::Failed) {
        return std::unexpected(ClientError{kind, std::move(text)});
    };
    CURL* easy = nullptr;
    {
        std::lock_guard lock(impl_->idle_mutex);
        if (!impl_->idle.empty()) {
            easy = impl_->idle.back();
            impl_->idle.pop_back();
        }
    }
    if (!easy) {
        easy = curl_easy_init();
        if (!easy) return failed("cannot make an HTTP request handle");
    }
    curl_easy_reset(easy);

    curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // Two enumerations of curl's, combined as the long it takes.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_blob blob{impl_->roots.data(), impl_->roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    SendWatch watch;
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);  // the debug callback sees what was written
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, watch_sent);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &watch);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &watch);
    receive(easy);
    std::optional<std::chrono::milliseconds> limit = request.deadline;
    if (request.due) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.due - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            impl_->idle_push(easy);
            return failed("the request's time ran out before it was sent", ClientError::Kind::TimedOut);
        }
        limit = limit ? std::min(*limit, left) : left;
    }
    if (limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));

    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* headers = nullptr;
    // libcurl's own additions that a caller did not ask for
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : request.headers.fields()) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    impl_->opened += connects;
    // The callbacks' data lives only as long as this call: a pooled handle
    // keeps no pointer to it.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
    impl_->idle_push(easy);
    if (status_out) *status_out = static_cast<int>(status);
    if (watch.refused) return failed("the connection closed after the request was sent, before any answer");
    if (code == CURLE_OPERATION_TIMEDOUT) return failed(curl_easy_strerror(code), ClientError::Kind::TimedOut);
    if (code != CURLE_OK) return failed(curl_easy_strerror(code));
    return static_cast<int>(status);
}

// Not coroutines themselves: g++ 12 frees a "co_return co_await" operand's
// moved-from coroutine parameters twice.
boost::asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::exchange(ClientRequest request) {
    return spawn_blocking_on(impl_->pool, [this, request = std::move(request)] { return exchange_blocking(request); });
}

boost::asio::awaitable<Result<ClientResponse>> HttpClient::request(ClientRequest request) {
    return spawn_blocking_on(impl_->pool, [this, request = std::move(request)] { return send(request); });
}

std::shared_ptr<HttpClient> new_https_client() {
    HttpClient::Options options;
    // Test builds reach their own HTTPS servers; an installable build reads no
    // root from its environment.
    auto test_root = test_trust_root_pem();
    if (!test_root) {
        log_target("tessaline_core::http::client")->warn("{}", test_root.error().chain());
    } else if (*test_root) {
        options.extra_root_pem = std::move(**test_root);
    }
    return std::make_shared<HttpClient>(std::move(options));
}

std::shared_ptr<HttpClient> new_https_client_with_root(std::string root_pem) {
    return std::make_shared<HttpClient>(HttpClient::Options{true, std::move(root_pem)});
}

std::shared_ptr<HttpClient> new_http_client() { return std::make_shared<HttpClient>(HttpClient::Options{}); }

}  // namespace tessaline::http
