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
#include <memory>
#include <optional>
#include <string>

namespace tessaline::http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // none: no time limit of the client's own
    std::optional<std::chrono::milliseconds> deadline;
    // none: no end in time; else the exchange ends by then, the wait for one
    // of the client's threads included
    std::optional<std::chrono::steady_clock::time_point> due;
    // none: the whole answer body is kept; else at most this many bytes, and
    // the rest of a longer body is not read
    std::optional<std::size_t> body_limit;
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
    // On the client's own threads, so that slow peers never hold the shared
    // blocking pool's file and hashing work; resumes the caller on its own
    // executor.
    boost::asio::awaitable<std::expected<ClientResponse, ClientError>> exchange(ClientRequest request);
    boost::asio::awaitable<Result<ClientResponse>> request(ClientRequest request);

    // How many connections this client has opened so far.
    long connections_opened() const;

private:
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
