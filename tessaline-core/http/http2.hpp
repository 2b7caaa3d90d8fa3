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

// Serves until the client or the protocol ends the connection. The stream's
// leftover bytes start with the preface. With `idle`, a connection with no
// stream open that sends nothing for that long is closed.
boost::asio::awaitable<void> serve_http2(std::unique_ptr<UpgradedStream> stream, PeerInfo peer,
                                         std::shared_ptr<const Router> router,
                                         std::optional<std::chrono::steady_clock::duration> idle = std::nullopt);

}  // namespace tessaline::http
