/*
 * Turns a TlsIdentity into a server context ready for handshakes. The PEM texts are decoded before
 * the context is made, then the protocol range, certificates, key and ALPN callback are set, and
 * the first step that fails ends it with an error.
 */
#include "tls/server_config.hpp"

#include "tls/openssl_util.hpp"
#include "tls/server_config_asio.hpp"

#include <openssl/ssl.h>

#include <cstring>

namespace tessaline::tls {

namespace {

// "http/1.1" in the wire form of an ALPN list
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A client that offers ALPN without http/1.1 is refused with the
// no_application_protocol alert; one that offers none is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // The list is a run of names, each after its length byte. For 2 "h2" 8 "http/1.1", i goes from
    // 0 to 3, where the length 8 and the text match.
    unsigned int i = 0;
    while (i < inlen) {
        unsigned int len = in[i];
        // A length that runs past the end stops the search before memcmp could read outside the
        // list.
        if (i + 1 + len > inlen) break;
        if (len == 8 && std::memcmp(in + i + 1, kHttp11 + 1, 8) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<std::shared_ptr<TlsServerConfig>> tls_server_config(const TlsIdentity& identity) {
    auto certs = pem_certificates(identity.certificate_pem);
    if (!certs) return std::unexpected(certs.error());
    if (certs->empty()) return fail("no certificate found");
    auto key_der = pem_first_private_key(identity.key_pem);
    if (!key_der) return std::unexpected(key_der.error());

    auto config = std::make_shared<TlsServerConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    for (std::size_t i = 0; i < certs->size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>((*certs)[i].data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>((*certs)[i].size())));
        if (!cert) return fail(openssl_error_text("malformed certificate"));
        // The first certificate must be the server's own; the rest are sent as its chain. The
        // context takes its own reference, so the handle may free its one.
        int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (ok != 1) return fail(openssl_error_text("the certificate is refused"));
    }
    PkeyPtr key = parse_private_key(*key_der);
    if (!key) return fail("malformed private key");
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(openssl_error_text("the private key is refused"));
    // Catches a key from another pair now instead of at the first handshake.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail(openssl_error_text("the private key does not belong to the certificate"));

    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return config;
}

}  // namespace tessaline::tls
