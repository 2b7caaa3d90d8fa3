#pragma once
// The socket.io server's timings and limits. The timings are those of the npm
// socket.io server; the limits bound what one app can make the server hold.

#include <chrono>
#include <cstddef>

namespace tessaline::socketio {

struct Settings {
    std::chrono::milliseconds ping_interval{25'000};
    std::chrono::milliseconds ping_timeout{20'000};
    std::chrono::milliseconds upgrade_timeout{10'000};
    // From the handshake to the CONNECT of a namespace.
    std::chrono::milliseconds connect_timeout{45'000};
    // The same for a stranger's session: a handshake without a valid token
    // has nothing to wait for but its refusal.
    std::chrono::milliseconds stranger_connect_timeout{10'000};
    // A polling body, a WebSocket message (the open packet's "maxPayload").
    std::size_t max_payload = 1'000'000;
    std::size_t max_attachments = 10;
    // Sessions of paired apps: those whose handshake carried a valid token or
    // whose socket has been admitted.
    std::size_t max_sessions = 512;
    // Every other session: strangers have a pool of their own, so that no
    // number of them can keep a paired app out.
    std::size_t max_stranger_sessions = 64;
    // Sessions of one owner (a paired device) among the paired apps': a
    // reconnect loop or a stolen token fills its own share, never the pool.
    // An app holds one, a few while old ones wait out their ping timeout.
    std::size_t max_sessions_per_owner = 16;
    // Outgoing packets waiting for the app: beyond either bound the session closes.
    std::size_t max_queued_packets = 1024;
    std::size_t max_queued_bytes = 4 * 1024 * 1024;
    // Bytes in one long-poll answer (at least one packet goes).
    std::size_t max_poll_answer = 1'000'000;
    // Acknowledgements held by handlers and not yet answered, per socket.
    std::size_t max_pending_acks = 256;
};

}  // namespace tessaline::socketio
