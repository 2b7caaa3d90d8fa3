/*
 * Checks connecting, reading, writing and address parsing of the TCP transport, mostly over real
 * loopback sockets. Three helpers stand in for the machine: a listening socket, a bound port that
 * refuses connections, and a threaded controller that answers lines. A typical test connects,
 * splits the transport into a reader and a writer, and then inspects either the bytes or the error
 * kind. Time-outs are measured on the steady clock, with lower bounds set slightly under the
 * nominal wait.
 */
#include "cnc/controller/tcp.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cnc::controller {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

// A listening socket on a free loopback port.
class Listener {
public:
    // Binding with port zero lets the kernel pick a free port, which getsockname then reads back.
    // Failure does not throw: ok_ becomes true only when both bind and listen succeed, so a test
    // that depends on the socket has to check ok() first. The backlog is a parameter because the
    // connect time-out test needs a queue that fills quickly.
    explicit Listener(int backlog = 8, int family = AF_INET) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        ok_ = ok_ && ::listen(fd_, backlog) == 0;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        // The kernel reports the port in network byte order, and its place depends on the family,
        // so the generic storage is viewed as the structure that matches.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    ~Listener() { close(); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // Gives the IPv4 form whatever the family; a listener on IPv6 needs its address built from
    // port() instead.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting the descriptor makes a second call harmless. Without it, the destructor could
        // close a number the process has since reused for another socket.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens: bound, never listened on, so that no
// other test can take it while this one runs.
class ClosedPort {
public:
    // A connect to a TCP port that is bound but not listening is refused at once, which gives
    // tests a quick and repeatable refusal. The descriptor stays open for the object's lifetime to
    // keep the port reserved.
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A small controller on loopback: answers every line with "ok", a "?" with
// a status report, and closes the connection on "bye".
class FakeController {
public:
    // The thread starts in the constructor body, when the listener and the counter are already
    // initialised. A client may connect even before the thread accepts, because the kernel queues
    // the connection.
    FakeController() {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    std::string address() const { return listener_.address(); }
    std::uint16_t port() const { return listener_.port(); }
    int lines_seen() const { return lines_; }

private:
    // Serves a single client and then returns. Both loops wait at most about 20 ms at a time, so a
    // stop request is noticed soon and destruction does not hang on a silent or absent client.
    void serve(std::stop_token stop) {
        int client = -1;
        while (client < 0) {
            if (stop.stop_requested()) return;
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        // The receive time-out turns an idle connection into a negative result, which the loop
        // below treats as a reason to look at the stop token again.
        timeval tick{0, 20'000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        std::string pending;
        while (!stop.stop_requested()) {
            char buffer[256];
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n < 0) continue;
            pending.append(buffer, n);
            // TCP keeps no message boundaries, so bytes collect until a newline completes a line.
            // One receive of "G0 X1\n?\n" yields two answers, while a partial line stays in
            // pending for the next receive.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                ++lines_;
                if (line == "bye") {
                    ::close(client);
                    return;
                }
                std::string answer = line == "?" ? "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n" : "ok\r\n";
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    }

    Listener listener_;
    // Atomic because the serving thread increments it while the test's thread may read it.
    std::atomic<int> lines_{0};
    // Must stay the last member. Members are destroyed in reverse order, so the jthread requests a
    // stop and joins before the listener and the counter it uses go away.
    std::jthread thread_;
};

// Collects up to count bytes across several reads. A read time-out only means trying again until
// the two-second deadline; the end of the stream or another error stops early, so the caller may
// get a shorter string and its comparison fails.
std::string read_some(io::ByteReader& reader, std::size_t count) {
    std::string got;
    std::vector<std::uint8_t> buffer(count);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Asking only for the bytes still missing leaves the next answer unread, so consecutive
        // calls can each check one answer.
        auto n = reader.read(std::span(buffer).first(count - got.size()));
        if (!n) {
            if (n.error().kind == io::IoErrorKind::TimedOut) continue;
            ADD_FAILURE() << n.error().message;
            break;
        }
        if (*n == 0) break;
        got.append(buffer.begin(), buffer.begin() + *n);
    }
    return got;
}

TEST(TcpTransport, TalksToAControllerOnLoopback) {
    FakeController controller;
    auto transport = connect_tcp_transport(controller.address(), 3s);
    ASSERT_TRUE(transport) << transport.error().message;
    auto halves = split(std::move(*transport));
    ASSERT_TRUE(halves);
    auto& [reader, writer] = *halves;

    ASSERT_TRUE(writer->write_all(bytes_of("G0 X1\n?\n")));
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(read_some(*reader, 4), "ok\r\n");
    // The report is 36 characters plus CR and LF, hence 38.
    EXPECT_EQ(read_some(*reader, 38), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");

    // The peer closing the connection is the end of the stream.
    ASSERT_TRUE(writer->write_all(bytes_of("bye\n")));
    std::uint8_t buffer[16];
    io::IoResult<std::size_t> n;
    // Time-outs are expected until the peer has handled "bye", so only a success or a different
    // error ends the loop.
    do n = reader->read(buffer);
    while (!n && n.error().kind == io::IoErrorKind::TimedOut);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(TcpTransport, ASilentControllerTimesTheReadOutAfter100Ms) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    // Nobody calls accept here: the kernel completes the handshake from the listen queue, which is
    // enough for a connection that stays silent.
    auto transport = connect_tcp_transport(listener.address(), 3s);
    ASSERT_TRUE(transport) << transport.error().message;
    auto halves = split(std::move(*transport));
    ASSERT_TRUE(halves);
    std::uint8_t buffer[16];
    auto start = std::chrono::steady_clock::now();
    auto n = halves->reader->read(buffer);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, io::IoErrorKind::TimedOut);
    // The bound sits 10 ms under the nominal 100 ms to tolerate timer granularity.
    EXPECT_GE(waited, 90ms);
}

TEST(TcpTransport, AWriteToAPeerThatStoppedReadingTimesOutInsteadOfBlocking) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    auto transport = connect_tcp_transport(listener.address(), 3s);
    ASSERT_TRUE(transport) << transport.error().message;
    int peer = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    auto halves = split(std::move(*transport));
    ASSERT_TRUE(halves);
    // The peer never reads: its window and the send buffer fill, and then a
    // write must come back rather than hold its thread.
    std::vector<std::uint8_t> block(64 * 1024, 'G');
    bool timed_out = false;
    // The cap of 1000 blocks of 64 KiB, about 62 MiB, keeps the test finite if no write ever times
    // out. A successful write may take only part of a block, which does not matter here.
    for (int i = 0; i < 1000 && !timed_out; ++i) {
        auto n = halves->writer->write(block);
        if (!n) {
            EXPECT_EQ(n.error().kind, io::IoErrorKind::TimedOut) << n.error().message;
            timed_out = true;
        }
    }
    EXPECT_TRUE(timed_out);
    ::close(peer);
}

TEST(TcpTransport, NamesTheAddressThatResolvesToNothing) {
    // The injected resolver succeeds with an empty list, which is a different case from a failed
    // lookup, and it keeps the test off the network.
    auto nothing = [](std::string_view) -> io::IoResult<std::vector<ResolvedAddress>> {
        return std::vector<ResolvedAddress>{};
    };
    auto transport = connect_tcp_transport("cnc.example:23", 3s, nothing);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind, io::IoErrorKind::NotFound);
    EXPECT_EQ(transport.error().message, "cnc.example:23 names no machine");
}

TEST(TcpTransport, TriesTheNextAddressWhenOneRefuses) {
    FakeController controller;
    ClosedPort closed;
    // Ignores the name it is given and returns the refusing address first, so a connection can
    // only succeed by moving on to the second.
    auto resolved = [&](std::string_view) -> io::IoResult<std::vector<ResolvedAddress>> {
        std::vector<ResolvedAddress> addresses;
        for (const auto& text : {closed.address(), controller.address()}) {
            auto one = resolve_tcp_address(text);
            if (!one) return std::unexpected(one.error());
            addresses.push_back(one->front());
        }
        return addresses;
    };
    auto transport = connect_tcp_transport("machine:23", 3s, resolved);
    ASSERT_TRUE(transport) << transport.error().message;

    // Every address refusing gives the last refusal.
    auto refused = connect_tcp_transport(closed.address(), 3s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, io::IoErrorKind::ConnectionRefused);
}

TEST(TcpTransport, ConnectsByHostName) {
    FakeController controller;
    // localhost may list ::1 first, where nothing listens: that one refuses
    // and the IPv4 address is tried next.
    auto transport = connect_tcp_transport("localhost:" + std::to_string(controller.port()), 3s);
    ASSERT_TRUE(transport) << transport.error().message;
}

TEST(TcpTransport, ConnectsToABracketedIpv6Address) {
    Listener listener(8, AF_INET6);
    // Hosts without an IPv6 loopback fail the bind, which is a property of the environment and
    // therefore skips the test.
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    auto transport = connect_tcp_transport("[::1]:" + std::to_string(listener.port()), 3s);
    ASSERT_TRUE(transport) << transport.error().message;
}

TEST(TcpTransport, RefusesMalformedAddresses) {
    // In order: no port, an empty port, one above the maximum of 65535, a trailing letter, an
    // empty host, no colon after the bracket, an unclosed bracket and a negative port.
    for (const char* address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x", ":23", "[::1]23",
                                "[::1:23", "127.0.0.1:-1"}) {
        SCOPED_TRACE(address);
        auto transport = connect_tcp_transport(address, 3s);
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error().kind, io::IoErrorKind::InvalidInput) << transport.error().message;
    }
}

TEST(TcpTransport, LiteralAddressesNeedNoLookup) {
    auto v4 = resolve_tcp_address("192.0.2.7:23");
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(v4->front().storage.ss_family, AF_INET);
    auto v6 = resolve_tcp_address("[2001:db8::1]:23");
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(v6->front().storage.ss_family, AF_INET6);
}

TEST(TcpTransport, GivesUpConnectingAfterTheTimeOut) {
    // A listener that never accepts and has no room in its queue drops new
    // connection requests, so a connect waits until its time-out.
    Listener listener(0);
    ASSERT_TRUE(listener.ok());
    // Holding the successful connections keeps them open, so they go on occupying the listener's
    // queue while further attempts try to fill it.
    std::vector<std::unique_ptr<Transport>> queued;
    bool timed_out = false;
    // How many connections fit despite a backlog of zero depends on the kernel, so the test tries
    // up to 16 times and needs just one time-out.
    for (int attempt = 0; attempt < 16 && !timed_out; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        auto transport = connect_tcp_transport(listener.address(), 200ms);
        if (transport) {
            queued.push_back(std::move(*transport));
            continue;
        }
        EXPECT_EQ(transport.error().kind, io::IoErrorKind::TimedOut) << transport.error().message;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
        timed_out = true;
    }
    EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace cnc::controller
