#include "tls/certificate.hpp"
#include "tls/server_config.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <tessaline/testing/temp_dir.hpp>

#include <ctime>
#include <regex>

namespace tessaline::tls {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

X509* parse(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

std::vector<std::string> alt_names(X509* x) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        auto* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
        } else if (n->type == GEN_IPADD) {
            auto* bytes = ASN1_STRING_get0_data(n->d.iPAddress);
            int len = ASN1_STRING_length(n->d.iPAddress);
            boost::asio::ip::address a;
            if (len == 4) {
                boost::asio::ip::address_v4::bytes_type b;
                std::copy(bytes, bytes + 4, b.begin());
                a = boost::asio::ip::address_v4(b);
            } else {
                boost::asio::ip::address_v6::bytes_type b;
                std::copy(bytes, bytes + 16, b.begin());
                a = boost::asio::ip::address_v6(b);
            }
            out.push_back("IP:" + a.to_string());
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

TEST(Certificate, GeneratedOnceThenReadBack) {
    TempDir dir;
    auto paths = tls_file_paths(dir.path());
    auto made = load_or_generate_certificate(paths, "bench-pc.", {boost::asio::ip::make_address("192.168.1.20"),
                                                                  boost::asio::ip::make_address("fe80::1")});
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_TRUE(made->generated);
    EXPECT_TRUE(std::regex_match(made->fingerprint, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(read_file(paths.key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ((std::filesystem::status(paths.key).permissions() & std::filesystem::perms::group_read),
              std::filesystem::perms::none);

    X509* x = parse(made->certificate_pem);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(alt_names(x), (std::vector<std::string>{"DNS:bench-pc.local", "DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                                       "IP:192.168.1.20", "IP:fe80::1"}));
    char cn[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "bench-pc.local");
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x)), EVP_PKEY_EC);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    auto now = std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(made->not_after - now), 3650.0 * 86400, 5);
    X509_free(x);

    auto again = load_or_generate_certificate(paths, "other", {});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->generated);
    EXPECT_EQ(again->fingerprint, made->fingerprint);
}

TEST(Certificate, LocalName) {
    EXPECT_EQ(certificate_local_name("bench-pc"), "bench-pc.local");
    EXPECT_EQ(certificate_local_name("bench-pc.local."), "bench-pc.local");
    EXPECT_EQ(certificate_local_name("bench-pc.local.local"), "bench-pc.local");
}

TEST(Certificate, UnusableFilesAreReplaced) {
    TempDir other;
    auto foreign = load_or_generate_certificate(tls_file_paths(other.path()), "x", {});
    ASSERT_TRUE(foreign);
    struct Case {
        const char* name;
        std::function<void(const TlsPaths&, const TlsIdentity&)> spoil;
    } cases[] = {
        {"key file with only a certificate", [](const TlsPaths& p, const TlsIdentity& id) { write_file(p.key, id.certificate_pem); }},
        {"empty certificate file", [](const TlsPaths& p, const TlsIdentity&) { write_file(p.certificate, ""); }},
        {"certificate not UTF-8", [](const TlsPaths& p, const TlsIdentity&) { write_file(p.certificate, "\xff\xfe"); }},
        {"key of another certificate", [&](const TlsPaths& p, const TlsIdentity&) { write_file(p.key, foreign->key_pem); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto paths = tls_file_paths(dir.path());
        auto first = load_or_generate_certificate(paths, "h", {});
        ASSERT_TRUE(first);
        c.spoil(paths, *first);
        auto second = load_or_generate_certificate(paths, "h", {});
        ASSERT_TRUE(second) << c.name;
        EXPECT_TRUE(second->generated) << c.name;
        EXPECT_NE(second->fingerprint, first->fingerprint) << c.name;
        EXPECT_TRUE(tls_server_config(*second)) << c.name;
    }
}

TEST(Certificate, FingerprintIsThatOfTheFirstCertificate) {
    TempDir a, b;
    auto one = load_or_generate_certificate(tls_file_paths(a.path()), "a", {});
    auto two = load_or_generate_certificate(tls_file_paths(b.path()), "b", {});
    ASSERT_TRUE(one && two);
    auto both = certificate_fingerprint(one->certificate_pem + two->certificate_pem);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->fingerprint, one->fingerprint);
    EXPECT_FALSE(certificate_fingerprint("no pem here"));
}

TEST(Certificate, NonAsciiHostNameFails) {
    TempDir dir;
    EXPECT_FALSE(load_or_generate_certificate(tls_file_paths(dir.path()), "b\xC3\xA4nk", {}));
}

TEST(Certificate, RemovalOfMissingFilesSucceeds) {
    TempDir dir;
    auto paths = tls_file_paths(dir.path());
    EXPECT_TRUE(remove_certificate_files(paths));
    write_file(paths.key, "k");
    EXPECT_TRUE(remove_certificate_files(paths));
    EXPECT_FALSE(std::filesystem::exists(paths.key));
}

TEST(ServerConfig, KeyFileWithOnlyACertificateFails) {
    TempDir dir;
    auto id = load_or_generate_certificate(tls_file_paths(dir.path()), "h", {});
    ASSERT_TRUE(id);
    auto broken = *id;
    broken.key_pem = id->certificate_pem;
    EXPECT_FALSE(tls_server_config(broken));
    EXPECT_TRUE(tls_server_config(*id));
}

}  // namespace
}  // namespace tessaline::tls
