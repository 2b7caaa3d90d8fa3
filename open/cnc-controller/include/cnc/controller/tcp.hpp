#pragma once
// TCP connections to networked controllers.

#include "cnc/controller/transport.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace cnc::controller {

// One address that a name resolved to.
struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Turns "host:port" into the addresses to try, in order. An address that
// names nothing gives an empty list.
using TcpResolver = std::function<io::IoResult<std::vector<ResolvedAddress>>(std::string_view address)>;

// The system's resolver: IPv4 literals ("127.0.0.1:23") and bracketed IPv6
// literals ("[::1]:23") are taken as they are, without a name lookup; other
// hosts are looked up by name.
io::IoResult<std::vector<ResolvedAddress>> resolve_tcp_address(std::string_view address);

// Connects to "host:port", trying each resolved address in turn with the
// given time-out. The connected socket has keep-alive (5 s idle, 2 s between
// probes), TCP_NODELAY and 100 ms receive and send time-outs, so its reader
// fails with IoErrorKind::TimedOut after 100 ms of silence, and its writer
// returns a short count or TimedOut after 100 ms against a peer that stopped
// reading. A host that resolves
// to nothing fails with kind NotFound and "{address} names no machine".
io::IoResult<std::unique_ptr<Transport>> connect_tcp_transport(std::string_view address,
                                                               std::chrono::milliseconds connect_timeout,
                                                               const TcpResolver& resolver = {});

}  // namespace cnc::controller
