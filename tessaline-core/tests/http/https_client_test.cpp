/*
 * Exercises the HTTP client against loopback peers that run inside the test process: a TLS server
 * with a certificate made for the test, plain and scripted servers, and a small proxy that records
 * the request heads it receives. The server answers with the HTTP version it saw, so a body
 * doubles as proof of the protocol used. Proxy tests set an environment variable first, then build
 * the client, send, and look at the proxy's record. Connection counts show whether the client
 * reused a connection or opened another.
 */
#include "http/https_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/update/scripted_server.hpp"
#include "test_hooks.hpp"
#include "tls/certificate.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline::http {
namespace {

// The body is the version as a number, so a request over HTTP/1.1 is answered "11". Tests compare
// against that string.
Router echo_version() {
    Router router;
    router.get("/v", [](Request& r) { return Response::text(200, std::to_string(r.version), "text/plain"); });
    return router;
}

// An environment variable set for one test.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvVar() { ::unsetenv(name_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Holds only the pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
};

// An HTTP proxy on loopback, one connection at a time: CONNECT opens a tunnel
// to the named port of 127.0.0.1; any other request it answers itself. It
// keeps the heads it was sent.
class FakeProxy {
public:
    // The port is known before the thread starts, so url() can be used as soon as the constructor
    // returns.
    FakeProxy() {
        listener_ = update::listen_on_loopback(port_);
        // Nothing is ever written to this pipe. Closing its write end makes the read end report a
        // hang-up, which wakes whichever poll the thread is blocked in.
        [[maybe_unused]] int piped = ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: closing the write end ends the thread's loops, the join waits for it, and
    // only then are the descriptors it polls closed.
    ~FakeProxy() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(listener_);
    }
    std::string url(std::string_view user = "") const { return fmt::format("http://{}127.0.0.1:{}", user, port_); }
    // Returns a copy made under the lock, because the proxy thread may append while a test reads.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // Waits for `fd` to be readable; false once the proxy stops.
    bool readable(int fd) {
        // Waits without a timeout. A hang-up on `fd` also counts as readable; the read that
        // follows then returns 0 and ends the caller's loop.
        pollfd polls[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(polls, 2, -1);
        return polls[1].revents == 0;
    }
    // The next connection is accepted after handle() returns, so a tunnel left open keeps later
    // clients waiting in the listen queue.
    void serve() {
        while (readable(listener_)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            handle(client);
            ::close(client);
        }
    }
    // Reads the head one byte at a time so that nothing after the blank line is consumed; what the
    // client sends next, such as its TLS handshake, stays in the socket for relay().
    void handle(int client) {
        std::string head;
        char byte;
        while (!head.ends_with("\r\n\r\n") && readable(client) && ::read(client, &byte, 1) == 1) head += byte;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any reply goes out, so a test that already has its response will
            // find the head here.
            heads_.push_back(head);
        }
        if (!head.starts_with("CONNECT ")) {
            send(client, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nproxy");
            return;
        }
        // The authority starts after the 8 characters of "CONNECT " and runs to the next space:
        // "CONNECT localhost:4433 HTTP/1.1" gives "localhost:4433".
        auto authority = head.substr(8, head.find(' ', 8) - 8);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Takes the digits after the last colon, 4433 in that example. The host part is ignored,
        // since the tunnel goes to loopback whatever name was asked for.
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1))));
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If the server cannot be reached, the client gets no reply, just a closed connection.
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            send(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            relay(client, upstream);
        }
        ::close(upstream);
    }
    static void send(int fd, std::string_view bytes) { [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size()); }
    // Copies bytes both ways without looking at them, so TLS runs end to end between client and
    // server. It returns when either side ends or the proxy stops; the callers close the sockets.
    void relay(int a, int b) {
        char buffer[16384];
        for (;;) {
            pollfd polls[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(polls, 3, -1);
            if (polls[2].revents) return;
            for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                // Maps the side being read back to its poll entry: 0 for `a`, 1 for `b`. A side
                // without events is skipped, because reading it would block.
                if (!(polls[from == a ? 0 : 1].revents)) continue;
                auto n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) return;
                send(to, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// The members build on each other in declaration order: the directory holds the certificate files,
// the identity is loaded from there, and the server is configured with it. Reordering them would
// use a member before it exists.
struct TlsFixture : ::testing::Test {
    tessaline::testing::TempDir dir;
    tls::TlsIdentity identity = *tls::load_or_generate_certificate(tls::tls_file_paths(dir.path()), "test", {});
    tessaline::testing::TestServer server{echo_version(), *tls::tls_server_config(identity)};
    // The port is that of the one server; the host is the test's choice, which lets tests vary the
    // name checked against the certificate.
    std::string url(std::string_view host) { return fmt::format("https://{}:{}/v", host, server.port()); }
};

TEST_F(TlsFixture, TrustedRootGivesHttp11AndPooledConnections) {
    auto client = new_https_client_with_root(identity.certificate_pem);
    for (int i = 0; i < 3; ++i) {
        auto response = client->send({.url = url("localhost")});
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "11");  // no ALPN, so never HTTP/2
    }
    // Three requests over one connection: each answer left it fit for the next request.
    EXPECT_EQ(client->connections_opened(), 1);
}

TEST_F(TlsFixture, CertificateOutsideTheBuiltInRootsIsRefused) {
    auto response = new_https_client()->send({.url = url("localhost")});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message().find("certificate"), std::string::npos) << response.error().message();
}

TEST_F(TlsFixture, TestBuildsTrustTheRootNamedInTheEnvironment) {
    // The variable holds a path, not the certificate itself, so the PEM text has to be on disk
    // before the client is made.
    tessaline::testing::write_file(dir / "root.pem", identity.certificate_pem);
    ::setenv("TESSALINE_TEST_TRUST_ROOT", (dir / "root.pem").c_str(), 1);
    auto response = new_https_client()->send({.url = url("localhost")});
    ::unsetenv("TESSALINE_TEST_TRUST_ROOT");
    // an installable build reads no root from its environment
    EXPECT_EQ(response.has_value(), test_hooks_built()) << (response ? "" : response.error().chain());
}

// Alternates streamed and whole requests on one client, so a stream that left its connection in a
// bad state would show up in the send that follows it.
TEST_F(TlsFixture, StreamedAnswersOneAfterAnother) {
    auto client = new_https_client_with_root(identity.certificate_pem);
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        std::string body;
        StreamHandlers handlers{[&](int s, const Headers&) -> Result<> {
                                    status = s;
                                    return {};
                                },
                                [&](std::string_view frame) -> Result<> {
                                    // Appends, because a body may come in more than one piece.
                                    body += frame;
                                    return {};
                                }};
        auto done = client->stream({.url = url("localhost")}, handlers);
        ASSERT_TRUE(done) << done.error().error.message();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "11");
        EXPECT_TRUE(client->send({.url = url("localhost")}));
    }
}

TEST_F(TlsFixture, HttpsGoesThroughATunnelOfTheProxyTheEnvironmentNames) {
    FakeProxy proxy;
    // The credentials in the proxy's URL are expected back as a Proxy-Authorization field in the
    // CONNECT head, checked below.
    EnvVar named("https_proxy", proxy.url("user:pass@"));
    {
        auto client = new_https_client_with_root(identity.certificate_pem);
        for (int i = 0; i < 2; ++i) {
            auto response = client->send({.url = url("localhost")});
            ASSERT_TRUE(response) << response.error().chain();
            EXPECT_EQ(response->body, "11");
        }
    }  // the client closes its kept tunnel: the proxy serves one at a time
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);  // one tunnel, kept for the second request
    EXPECT_TRUE(heads[0].starts_with(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n", server.port()))) << heads[0];
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << heads[0];
    // the server's name is still checked inside the tunnel
    EXPECT_FALSE(new_https_client_with_root(identity.certificate_pem)->send({.url = url("127.0.0.2")}));
}

// `bypassed` is true when the proxy must not be contacted at all.
struct NoProxyCase {
    const char* no_proxy;
    bool bypassed;
};

class NoProxy : public TlsFixture, public ::testing::WithParamInterface<NoProxyCase> {};

// The request succeeds on either path, since the proxy tunnels to the same server; only the
// proxy's record tells them apart. The URL spells the host "LocalHost" to show that matching
// ignores case.
TEST_P(NoProxy, NamesTheHostsThatGoDirect) {
    FakeProxy proxy;
    EnvVar named("HTTPS_PROXY", proxy.url());
    EnvVar direct("no_proxy", GetParam().no_proxy);
    auto response = new_https_client_with_root(identity.certificate_pem)->send({.url = url("LocalHost")});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(proxy.heads().empty(), GetParam().bypassed);
}

// An entry matches the whole name, with or without a leading dot and with spaces around it.
// "calhost" is merely the tail of the name and "localhost.example" is longer than it, so neither
// matches; "," holds no entry.
INSTANTIATE_TEST_SUITE_P(HttpClient, NoProxy,
                         ::testing::Values(NoProxyCase{"localhost", true}, NoProxyCase{".localhost", true},
                                           NoProxyCase{"example.com, localhost ", true}, NoProxyCase{"*", true},
                                           NoProxyCase{"calhost", false}, NoProxyCase{"localhost.example", false},
                                           NoProxyCase{",", false}));

// The proxy answers this request itself with the body "proxy", so nothing has to listen on the
// URL's port. The request line must carry the absolute URL, query included.
TEST(HttpClient, PlainHttpGoesToTheProxyWithTheWholeUrl) {
    FakeProxy proxy;
    EnvVar named("http_proxy", proxy.url());
    auto response = new_http_client()->send({.url = "http://127.0.0.1:9/v?a=1"});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->body, "proxy");
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_TRUE(proxy.heads()[0].starts_with("GET http://127.0.0.1:9/v?a=1 HTTP/1.1\r\n")) << proxy.heads()[0];
}

// A proxy setting with another scheme must produce an error that names the scheme, rather than a
// request that quietly goes direct.
TEST(HttpClient, AProxyThatCannotBeUsedFailsTheRequest) {
    EnvVar named("https_proxy", "socks5://127.0.0.1:1080");
    auto response = new_https_client()->send({.url = "https://127.0.0.1:9/v"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "unsupported proxy \"socks5\" (only http:// proxies)");
}

TEST_F(TlsFixture, NameMustMatch) {
    // the certificate names localhost and 127.0.0.1, not this name
    auto response = new_https_client_with_root(identity.certificate_pem)->send({.url = url("127.0.0.2")});
    EXPECT_FALSE(response);
}

// The client made for https takes plain http URLs as well.
TEST(HttpClient, PlainHttpUrlsWork) {
    tessaline::testing::TestServer server{echo_version()};
    auto response = new_https_client()->send({.url = fmt::format("http://127.0.0.1:{}/v", server.port())});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, 200);
}

// The peer ends each kept connection once idle, without saying so in its
// answer: the next request must see that and go out on a new connection,
// once, rather than fail on the dead one.
TEST(HttpClient, AKeptConnectionThePeerClosedWhileIdleIsNotUsed) {
    update::ScriptedServer server([](const std::string&) {
        return update::ScriptedServer::Answer{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"};
    });
    auto client = new_http_client();
    for (int i = 0; i < 2; ++i) {
        auto response = client->send({.url = server.url("/v")});
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->body, "ok");
        // Gives the peer time to close the idle connection before the next request looks for one
        // to reuse.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Two connections and two heads for two requests: the second was neither sent on the old
    // connection nor sent twice.
    EXPECT_EQ(client->connections_opened(), 2);
    EXPECT_EQ(server.heads().size(), 2u);
}

TEST(HttpClient, BuiltInRootsAreThePublicOnes) {
    auto roots = builtin_root_certificates();
    std::size_t count = 0;
    // Each search resumes one character past the last match, so every certificate header is
    // counted once.
    for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos; at = roots.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace tessaline::http
