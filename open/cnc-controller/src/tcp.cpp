/*
 * Turns a host and port text into socket addresses, connects to the first that accepts, and hands
 * the connection over as a transport that splits into a reader and a writer. connect_tcp_transport
 * drives the steps: the resolver gives the candidates, connect_one tries them in order, and
 * configure_socket prepares the socket that connected before TcpTransport takes ownership of it.
 * The reader and writer depend on that preparation, because their sockets are blocking and only
 * the time-outs set there bound a wait. An expired wait comes back as TimedOut, so a caller can
 * tell a quiet peer from a broken connection.
 */
#include "cnc/controller/tcp.hpp"

#include "posix_io.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace cnc::controller {

using detail::errno_error;
using detail::UniqueFd;

namespace {

class TcpReader final : public io::ByteReader {
public:
    explicit TcpReader(UniqueFd fd) : fd_(std::move(fd)) {}
    // A result of 0 for a non-empty buffer means the peer has closed its sending side; it is
    // passed on as a success, apart from the time-out.
    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        // The receive time-out expired: silence, not the end of the stream.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return io::io_error(io::IoErrorKind::TimedOut);
        return errno_error(errno, "cannot read from the connection");
    }

private:
    UniqueFd fd_;
};

class TcpWriter final : public io::ByteWriter {
public:
    explicit TcpWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    // May take only part of the bytes, so the caller must go on from the count returned.
    io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        // MSG_NOSIGNAL: a closed peer is an error to report, not a signal that
        // ends the server.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The send time-out expired with the peer's window shut: nothing
        // went, and the caller keeps the bytes for later.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return io::io_error(io::IoErrorKind::TimedOut);
        if (n < 0) return errno_error(errno, "cannot write to the connection");
        return static_cast<std::size_t>(n);
    }
    // Nothing is buffered in this class: write has already given its bytes to the kernel, which
    // says nothing about whether the peer has them.
    io::IoResult<void> flush() override { return {}; }

private:
    UniqueFd fd_;
};

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(UniqueFd fd) : fd_(std::move(fd)) {}
    // Works once, since the writer takes fd_ and leaves it empty for the check at the top. The
    // reader gets a duplicate, so each half owns a descriptor and can be destroyed independently
    // of the other.
    io::IoResult<TransportHalves> split() && override {
        if (!fd_) return io::io_error(io::IoErrorKind::Other, "the connection is already split");
        auto copy = fd_.duplicate();
        if (!copy) {
            // Without two descriptors there can be no two halves, so the connection is given up
            // here rather than when the transport is destroyed.
            fd_.reset();
            return std::unexpected(copy.error());
        }
        TransportHalves halves;
        halves.reader = std::make_unique<TcpReader>(std::move(*copy));
        halves.writer = std::make_unique<TcpWriter>(std::move(fd_));
        return halves;
    }

private:
    UniqueFd fd_;
};

std::unexpected<io::IoError> invalid_address() {
    return io::io_error(io::IoErrorKind::InvalidInput, "invalid socket address");
}

// Takes plain decimal digits only, and the whole text must be used: "80a" stops at the letter and
// is refused, as is "65536". The five-character limit also means "000080" fails although its value
// would fit; 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

ResolvedAddress ipv4_address(const in_addr& address, std::uint16_t port) {
    ResolvedAddress resolved;
    auto* sin = reinterpret_cast<sockaddr_in*>(&resolved.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = address;
    // connect is given this length, so it is the size of the family's own structure and not of the
    // larger storage around it.
    resolved.length = sizeof(sockaddr_in);
    return resolved;
}

ResolvedAddress ipv6_address(const in6_addr& address, std::uint16_t port) {
    ResolvedAddress resolved;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&resolved.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = address;
    resolved.length = sizeof(sockaddr_in6);
    return resolved;
}

// Formats an address for error messages. IPv6 text holds colons itself, so brackets keep the port
// apart. A family other than AF_INET is read as IPv6.
std::string describe(const ResolvedAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (address.storage.ss_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        port = ntohs(sin->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Opens the socket non-blocking so that poll, and not the system's own much longer connect limit,
// decides how long to wait. The time-out applies to one address, so three silent candidates can
// take three times as long.
io::IoResult<UniqueFd> connect_one(const ResolvedAddress& address, std::chrono::milliseconds timeout) {
    const std::string where = "cannot connect to " + describe(address);
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return errno_error(errno, where);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0) {
        if (errno != EINPROGRESS) return errno_error(errno, where);
        // The deadline is fixed once, so an interrupted poll does not restart the wait: with 3000
        // ms allowed and a signal after 1000 ms, the next poll gets at most 2000 ms.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return io::io_error(io::IoErrorKind::TimedOut, where + ": connection timed out");
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return errno_error(errno, where);
            }
            // A poll that returns 0 goes round again, and the check of the time left then ends the
            // wait.
            if (ready > 0) break;
        }
        // Writable means only that the attempt is over, whether it succeeded or was refused.
        // SO_ERROR holds the outcome, which is why the next failure is built from err and not from
        // errno.
        int err = 0;
        socklen_t length = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) < 0) return errno_error(errno, where);
        if (err != 0) return errno_error(err, where);
    }
    // Back to blocking: reads are bounded by the receive time-out instead.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return errno_error(errno, where);
    return fd;
}

// Applies the options in turn and stops at the first that fails, leaving the descriptor open for
// its owner to close.
io::IoResult<void> configure_socket(int fd) {
    auto set = [fd](int level, int name, const void* value, socklen_t size, const char* what) -> io::IoResult<void> {
        if (::setsockopt(fd, level, name, value, size) < 0)
            return errno_error(errno, std::string("cannot set ") + what);
        return {};
    };
    const int on = 1;
    // A silent link is probed after 5 seconds and then every 2 seconds, so a peer that vanished
    // without closing is noticed even when nothing is being sent.
    const int idle_seconds = 5;
    const int interval_seconds = 2;
    // The second field is in microseconds, so both time-outs are 100 ms.
    const timeval receive_timeout{0, 100'000};
    const timeval send_timeout{0, 100'000};
    if (auto r = set(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "keep-alive"); !r) return r;
    if (auto r = set(IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds, "the keep-alive idle time"); !r)
        return r;
    if (auto r = set(IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds,
                     "the keep-alive interval");
        !r)
        return r;
    // Short writes go out at once instead of waiting for earlier data to be acknowledged.
    if (auto r = set(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on, "TCP_NODELAY"); !r) return r;
    if (auto r = set(SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout, "the receive time-out"); !r)
        return r;
    // A peer that stops reading must not hold the writer: a send waits at
    // most as long as a read, then returns what it sent (or times out).
    if (auto r = set(SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout, "the send time-out"); !r)
        return r;
    return {};
}

}  // namespace

// Splits the text, then tries it as a literal address before asking the system's resolver.
// "[host]:23" gives host "host" and port 23. Malformed text is an error, whereas a name without
// addresses gives an empty list.
io::IoResult<std::vector<ResolvedAddress>> resolve_tcp_address(std::string_view address) {
    std::string host;
    std::string_view port_text;
    bool bracketed = false;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return invalid_address();
        host = std::string(address.substr(1, close - 1));
        port_text = address.substr(close + 2);
        bracketed = true;
    } else {
        // The last colon separates the port, so any earlier colon stays in the host.
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return invalid_address();
        host = std::string(address.substr(0, colon));
        port_text = address.substr(colon + 1);
    }
    if (host.empty()) return invalid_address();
    auto port = parse_port(port_text);
    if (!port) return io::io_error(io::IoErrorKind::InvalidInput, "invalid port value");

    if (!bracketed) {
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector{ipv4_address(v4, *port)};
    } else {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector{ipv6_address(v6, *port)};
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Brackets promise a numeric address, so no name look-up is made for them; getaddrinfo still
    // accepts forms that inet_pton does not, such as an address with a zone.
    hints.ai_flags = AI_NUMERICSERV | (bracketed ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(*port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return std::vector<ResolvedAddress>{};
    if (rc == EAI_SYSTEM) return errno_error(errno, "cannot look up " + host);
    if (rc != 0) return io::io_error(io::IoErrorKind::Other, "cannot look up " + host + ": " + ::gai_strerror(rc));
    std::vector<ResolvedAddress> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        // An entry larger than the storage would overrun it in the copy below.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress resolved;
        std::memcpy(&resolved.storage, entry->ai_addr, entry->ai_addrlen);
        resolved.length = entry->ai_addrlen;
        addresses.push_back(resolved);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// Uses the given resolver in place of the built-in one when there is one. Candidates are tried in
// list order, and the first that connects is the only one configured.
io::IoResult<std::unique_ptr<Transport>> connect_tcp_transport(std::string_view address,
                                                               std::chrono::milliseconds connect_timeout,
                                                               const TcpResolver& resolver) {
    const io::IoError names_nothing{io::IoErrorKind::NotFound, std::string(address) + " names no machine"};
    if (connect_timeout.count() <= 0)
        return io::io_error(io::IoErrorKind::InvalidInput, "the connect time-out must be above zero");

    auto addresses = resolver ? resolver(address) : resolve_tcp_address(address);
    if (!addresses) return std::unexpected(addresses.error());

    std::optional<io::IoError> last_error;
    for (const auto& candidate : *addresses) {
        auto fd = connect_one(candidate, connect_timeout);
        if (!fd) {
            last_error = fd.error();
            continue;
        }
        // A failure here ends the whole attempt: the remaining candidates are tried only after a
        // failed connect.
        if (auto configured = configure_socket(fd->get()); !configured) return std::unexpected(configured.error());
        return std::make_unique<TcpTransport>(std::move(*fd));
    }
    // Only the last candidate's error survives; an empty list has none and is reported as
    // NotFound.
    return std::unexpected(last_error ? *last_error : names_nothing);
}

}  // namespace cnc::controller
