#pragma once
// HTTP/2 on a connection that opened with the client preface (RFC 9113),
// over TLS or plain TCP alike. Each request goes through the same router as
// HTTP/1.1.

#include "http/router.hpp"
#include "http/upgrade.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace tessaline::http {

// The time limits of a connection from the network.
struct Http2Limits {
    // A frame once begun is whole within this, and so is a request that is
    // read whole before its handler runs (its head and body), counted from
    // its first HEADERS frame.
    std::chrono::steady_clock::duration request;
    // A connection with no stream open and no whole frame for this long is
    // closed.
    std::chrono::steady_clock::duration idle;
};

// Serves until the client or the protocol ends the connection. The stream's
// leftover bytes start with the preface. Without `limits` nothing is timed.
boost::asio::awaitable<void> serve_http2(std::unique_ptr<UpgradedStream> stream, PeerInfo peer,
                                         std::shared_ptr<const Router> router,
                                         std::optional<Http2Limits> limits = std::nullopt);

}  // namespace tessaline::http
