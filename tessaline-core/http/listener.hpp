#pragma once
// The server's entrance: a bound TCP listener, the accept loop that gives
// every connection a task of its own, and the connection task that serves
// HTTP/1.1 or HTTP/2 (chosen by the client's first bytes), over TLS or not.

#include "error.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "tls/server_config.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline::http {

class Listener;  // owns the bound socket

struct BoundListener {
    std::shared_ptr<Listener> listener;
    boost::asio::ip::address address;  // the local address it is bound to
    std::uint16_t port = 0;
    std::string to_string() const;  // "0.0.0.0:8000", "[::1]:8000"
};

// Resolves `host` with `port` and binds the first address that binds.
// Fails with "cannot listen on {host}:{port}" over the cause.
Result<BoundListener> bind_listener(const asio::any_io_executor& executor, const std::string& host,
                                    std::uint16_t port);

// Serves one open connection until it ends: HTTP/1.1, or HTTP/2 when the
// client opens with the HTTP/2 preface. Built for a TCP socket, a TLS stream
// over one, and an in-process socket (a connection that never leaves the
// server, as the WebSocket relay makes). `peer` is who the handlers are told
// is calling. Nothing here is timed; the accept loop's connections from the
// network are (their TLS handshake and request heads, and idle time).
template <typename Stream>
asio::awaitable<void> serve(Stream stream, PeerInfo peer, std::shared_ptr<const Router> router);

// Accepts until the shutdown signal turns true or is closed; then closes the
// listener. Connections already accepted are left alone.
asio::awaitable<void> http_accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router,
                                       ShutdownReceiver shutdown,
                                       std::shared_ptr<tls::TlsServerConfig> tls);

}  // namespace tessaline::http
