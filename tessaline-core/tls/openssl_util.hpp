#pragma once
// Owning handles and small helpers around OpenSSL, for the TLS module only.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessaline::tls {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// "what: the library's reason", and clears OpenSSL's error queue.
std::string openssl_error_text(std::string_view what);

// Everything written to a memory BIO.
std::string bio_text(BIO* bio);

// A private key from DER: PKCS#8, PKCS#1 (RSA) or SEC1 (EC).
PkeyPtr parse_private_key(std::string_view der);

bool is_valid_utf8(std::string_view text);

}  // namespace tessaline::tls
