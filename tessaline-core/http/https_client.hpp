#pragma once
// Outgoing HTTP(S): the push relay, the update server, the driver's local
// server. One pooled client per use, cheap to share; requests speak HTTP/1.1
// only (no ALPN). The HTTPS client trusts only the public roots compiled into
// the program, never the system's store.

#include "error.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers{};
    std::string body{};
    // none: no time limit of the client's own
    std::optional<std::chrono::milliseconds> deadline{};
    // none: no end in time; else the exchange ends by then, the wait for one
    // of the client's threads included
    std::optional<std::chrono::steady_clock::time_point> due{};
    // none: the whole answer body is kept; else at most this many bytes, and
    // the rest of a longer body is not read
    std::optional<std::size_t> body_limit{};
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
    bool body_cut = false;  // the body went past the request's limit: `body` holds none of it
};

// Why an exchange gave no answer.
struct ClientError {
    enum class Kind {
        Failed,    // the request could not be built or sent, or the answer not read
        TimedOut,  // the request's deadline passed first
    };
    Kind kind = Kind::Failed;
    std::string text;  // the client's description
};

// A streamed answer: the head first, then the body frame by frame, so that a
// large body never sits in memory. A handler's error stops the transfer.
struct StreamHandlers {
    std::function<Result<>(int status, const Headers& headers)> on_head;
    std::function<Result<>(std::string_view frame)> on_frame;
};

// The least a body must move: `bytes` (or the rest, when less is left)
// within `within` of the moment the last such share was complete. A peer
// that trickles a byte now and then keeps the frame limit from running out,
// never this one.
struct BodyProgress {
    std::size_t bytes = 0;
    std::chrono::milliseconds within{0};
};

struct StreamLimits {
    // from sending the request to the end of the answer's head
    std::chrono::milliseconds head{30'000};
    // between two body frames (an idle limit, not one for the whole body)
    std::chrono::milliseconds frame{60'000};
    // none: the body may take as long as its frames keep coming
    std::optional<BodyProgress> progress{};
};

struct StreamError {
    // Deadline: the request's own deadline (or due time) passed;
    // TooSlow: the body moved less than its progress limit asks.
    enum class Kind { NoAnswer, FrameDeadline, Deadline, TooSlow, Handler, Transport };
    Kind kind = Kind::Transport;
    // Handler: the handler's error; Transport: the client's own text.
    Error error;
};

class HttpClient {
public:
    struct Options {
        bool verify_with_builtin_roots = true;
        // Tests only: one more trusted root (PEM), beside the built-in ones.
        std::string extra_root_pem;
    };
    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocking; safe from several threads at once.
    std::expected<ClientResponse, ClientError> exchange_blocking(const ClientRequest& request);
    Result<ClientResponse> send(const ClientRequest& request);
    // Blocking, like send; the handlers run on the calling thread.
    std::expected<void, StreamError> stream(const ClientRequest& request, const StreamHandlers& handlers,
                                            StreamLimits limits = {});
    // On the client's own threads, so that slow peers never hold the shared
    // blocking pool's file and hashing work; resume the caller on its own
    // executor.
    boost::asio::awaitable<std::expected<ClientResponse, ClientError>> exchange(ClientRequest request);
    boost::asio::awaitable<Result<ClientResponse>> request(ClientRequest request);

    // How many connections this client has opened so far.
    long connections_opened() const;

private:
    // One request on a pooled handle; receive installs the callbacks.
    // The answer's status, or why there is none; `status` is set whenever an
    // answer's head came, also when the transfer failed after it.
    std::expected<int, ClientError> perform(const ClientRequest& request, const std::function<void(void*)>& receive,
                                            int* status = nullptr);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The HTTPS client: TLS 1.2 and 1.3, the built-in roots, the URL's host as
// server name, idle connections kept 90 seconds.
std::shared_ptr<HttpClient> new_https_client();
// The same, trusting one more root (tests of the client only).
std::shared_ptr<HttpClient> new_https_client_with_root(std::string root_pem);
// A plain client for the driver's loopback server (no TLS needed, same pool rules).
std::shared_ptr<HttpClient> new_http_client();

// The public roots compiled in (PEM).
std::string_view builtin_root_certificates();

}  // namespace tessaline::http
