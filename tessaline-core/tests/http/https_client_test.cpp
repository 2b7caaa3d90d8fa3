#include "http/https_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/update/scripted_server.hpp"
#include "test_hooks.hpp"
#include "tls/certificate.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline::http {
namespace {

Router echo_version() {
    Router router;
    router.get("/v", [](Request& r) { return Response::text(200, std::to_string(r.version), "text/plain"); });
    return router;
}

struct TlsFixture : ::testing::Test {
    tessaline::testing::TempDir dir;
    tls::TlsIdentity identity = *tls::load_or_generate_certificate(tls::tls_file_paths(dir.path()), "test", {});
    tessaline::testing::TestServer server{echo_version(), *tls::tls_server_config(identity)};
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
    EXPECT_EQ(client->connections_opened(), 1);
}

TEST_F(TlsFixture, CertificateOutsideTheBuiltInRootsIsRefused) {
    auto response = new_https_client()->send({.url = url("localhost")});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message().find("certificate"), std::string::npos) << response.error().message();
}

TEST_F(TlsFixture, TestBuildsTrustTheRootNamedInTheEnvironment) {
    tessaline::testing::write_file(dir / "root.pem", identity.certificate_pem);
    ::setenv("TESSALINE_TEST_TRUST_ROOT", (dir / "root.pem").c_str(), 1);
    auto response = new_https_client()->send({.url = url("localhost")});
    ::unsetenv("TESSALINE_TEST_TRUST_ROOT");
    // an installable build reads no root from its environment
    EXPECT_EQ(response.has_value(), test_hooks_built()) << (response ? "" : response.error().chain());
}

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

TEST_F(TlsFixture, NameMustMatch) {
    // the certificate names localhost and 127.0.0.1, not this name
    auto response = new_https_client_with_root(identity.certificate_pem)->send({.url = url("127.0.0.2")});
    EXPECT_FALSE(response);
}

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
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(client->connections_opened(), 2);
    EXPECT_EQ(server.heads().size(), 2u);
}

TEST(HttpClient, BuiltInRootsAreThePublicOnes) {
    auto roots = builtin_root_certificates();
    std::size_t count = 0;
    for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos; at = roots.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace tessaline::http
