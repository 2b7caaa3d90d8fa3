#pragma once
// The WebSocket upgrade relay of native mode. An app that long-polls the
// socket.io endpoint later moves its connection to a WebSocket; that upgrade
// request is not served on the app's own connection but replayed on a
// connection that never leaves the process, served by the listener with only
// the socket.io entry behind it. Once both sides are upgraded, WebSocket
// messages are carried between the two, and the engine.io no-op "6" that apps
// send is dropped on the way in.

#include "http/router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace tessaline::native {

struct RelaySettings {
    // How long the in-process connection has to answer the upgrade.
    std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(10);
    // How long one direction may go on once the other has ended.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(5);
    // The largest WebSocket message either side may send; a larger one ends
    // the connection with close 1009.
    std::size_t message_limit = 1'000'000;
};

// Whether a request is the WebSocket upgrade of an existing socket.io
// connection: an Upgrade header of "websocket" (any case), GET, a path that
// begins with "/socket.io/", and a query (as sent, split at "&") holding
// "transport=websocket" and an item that begins with "sid=".
bool is_relayed_upgrade(const http::Request& request);

// The only service of the in-process connection: every request goes to
// `inner` (the socket.io entry), whatever its path; no route, no token check.
http::Router relayed_connection_service(http::Handler inner);

// Relays one selected request into a fresh in-process connection served by
// `service`. A request that is not HTTP/1.1 gets 400 (empty). A 101 from the
// in-process side is the app's answer too, and the messages are piped from
// then on; any other answer passes through unchanged; no answer in time, or a
// failure, gives 500 (empty).
http::Response relay_websocket_upgrade(const http::Request& request, std::shared_ptr<const http::Router> service,
                                       const RelaySettings& settings = {});

// Wraps `next`: the requests that `is_relayed_upgrade` selects go through the
// relay into a connection served by `inner`; every other request goes to
// `next` unchanged.
http::Handler websocket_relay(http::Handler inner, http::Handler next, const RelaySettings& settings = {});

// The same as a router layer: `router.layer(websocket_relay_layer(entry))`.
http::Layer websocket_relay_layer(http::Handler inner, const RelaySettings& settings = {});

}  // namespace tessaline::native
