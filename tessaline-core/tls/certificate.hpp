#pragma once
// The server's own TLS identity: a self-signed ECDSA P-256 certificate and its
// key, kept as two PEM files in the data folder, made when they are missing or
// unusable. Apps pin the certificate by its SHA-256 fingerprint.

#include "error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tls {

struct TlsPaths {
    std::filesystem::path certificate;  // "tessaline-cert.pem"
    std::filesystem::path key;          // "tessaline-key.pem"
};

TlsPaths tls_file_paths(const std::filesystem::path& data_dir);

struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
    std::string fingerprint;     // SHA-256 of the first certificate's DER, lower-case hex
    std::int64_t not_after = 0;  // Unix seconds
    bool generated = false;      // made during this start
};

struct CertificateSummary {
    std::string fingerprint;
    std::int64_t not_after = 0;  // Unix seconds
};

// The fingerprint and notAfter of the first certificate of a PEM text, or
// nothing when it holds no readable certificate.
std::optional<CertificateSummary> certificate_fingerprint(std::string_view pem);

// The certificates of a PEM text in order, as DER (other sections skipped; a
// malformed section is an error).
Result<std::vector<std::string>> pem_certificates(std::string_view pem);

// The first private key of a PEM text (PKCS#8, PKCS#1 or SEC1) as PKCS#8 DER;
// none, or a malformed section, is an error.
Result<std::string> pem_first_private_key(std::string_view pem);

// The name the certificate is made for: the host name without trailing dots
// and ".local" suffixes, with ".local" appended.
std::string certificate_local_name(std::string_view host_name);

// Reads the identity from the two files, or makes and saves a new one when
// they cannot be read, or when the key does not belong to the certificate.
Result<TlsIdentity> load_or_generate_certificate(const TlsPaths& paths, std::string_view host_name,
                                                 const std::vector<boost::asio::ip::address>& addresses);

// Deletes the certificate file, then the key file; a missing file is no error.
Result<> remove_certificate_files(const TlsPaths& paths);

}  // namespace tessaline::tls
