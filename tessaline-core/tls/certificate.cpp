/*
 * Supplies the server's key and certificate: the stored pair is used when both files can be read,
 * parsed and matched to each other, and otherwise a self-signed pair is generated, saved and
 * returned. PEM text is first cut into labelled DER sections, from which keys and certificates are
 * parsed. A stored pair and a new one get fingerprint and expiry from the same function, so a new
 * pair shows the same fingerprint when it is loaded at a later start. OpenSSL reports failures
 * through an error queue kept per thread, which several functions here empty so that old entries
 * don't colour later messages.
 */
#include "tls/certificate.hpp"

#include "atomic_file.hpp"
#include "byte_text.hpp"
#include "state_file_read.hpp"
#include "tls/openssl_util.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "logging/logging.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tessaline::tls {

namespace {

// A certificate or a key is a few kilobytes; a chain of them a few more.
constexpr std::uint64_t kPemFileMaxBytes = 1024 * 1024;

// Nothing means "make a new pair" to the caller, so a failed read is not an error here. Only a
// refused file is logged; other read failures and text that is not UTF-8 pass silently.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    StateFileProblem problem = StateFileProblem::None;
    auto text = read_state_file(path, kPemFileMaxBytes, &problem);
    if (!text) {
        if (problem == StateFileProblem::Refused)
            log_target("tessaline_core::tls")->warn("cannot read {}: {}; making a new certificate", path.string(),
                                                    text.error().message());
        return std::nullopt;
    }
    if (!is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// Every PEM section of a text: its label and its decoded bytes.
struct PemSection {
    std::string label;
    std::string der;
};

// Text without any section gives an empty list, not an error. One malformed section fails the
// whole text, even when good ones came before it.
Result<std::vector<PemSection>> pem_sections(std::string_view pem) {
    std::vector<PemSection> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // The end of the text is told from damage by the last queued error, so an entry left by an
        // earlier call must not be there to be mistaken for it.
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long err = ERR_peek_last_error();
            // OpenSSL has no separate end signal: running out of sections is reported as "no start
            // line".
            bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (clean_end || err == 0) break;
            return fail("malformed PEM section");
        }
        out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
        // PEM_read_bio allocates the three buffers for the caller; label and data have been copied
        // by now.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return out;
}

// Success goes through ok because 0 is itself a valid time, the start of 1970.
std::int64_t asn1_time_to_unix(const ASN1_TIME* time, bool* ok) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        *ok = false;
        return 0;
    }
    *ok = tm.tm_year + 1900 >= -9999 && tm.tm_year + 1900 <= 9999;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

Result<> add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in this context, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail(openssl_error_text("cannot build a certificate extension"));
    // The certificate takes a copy, so the extension is freed whether or not adding it worked.
    int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return fail(openssl_error_text("cannot add a certificate extension"));
    return {};
}

// Clients check the name or address they connected to against this list. It holds the local name,
// localhost, both loopback addresses and the caller's addresses.
Result<> add_names(X509* cert, const std::string& local_name,
                   const std::vector<boost::asio::ip::address>& addresses) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    auto add_dns = [&](const std::string& dns) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
        // From here the entry owns the string, and after the push the list owns the entry, so the
        // one sk_GENERAL_NAME_pop_free below releases everything.
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, name);
    };
    auto add_ip = [&](const boost::asio::ip::address& address) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
        // An address is stored as its raw bytes, 4 for IPv4 and 16 for IPv6, not as text.
        if (address.is_v4()) {
            auto raw = address.to_v4().to_bytes();
            ASN1_OCTET_STRING_set(bytes, raw.data(), static_cast<int>(raw.size()));
        } else {
            auto raw = address.to_v6().to_bytes();
            ASN1_OCTET_STRING_set(bytes, raw.data(), static_cast<int>(raw.size()));
        }
        GENERAL_NAME_set0_value(name, GEN_IPADD, bytes);
        sk_GENERAL_NAME_push(names, name);
    };
    add_dns(local_name);
    add_dns("localhost");
    add_ip(boost::asio::ip::make_address("127.0.0.1"));
    add_ip(boost::asio::ip::make_address("::1"));
    for (const auto& a : addresses) add_ip(a);
    // This encodes the list into the certificate, so the list can be freed right after. The 0
    // marks the extension as not critical.
    int added = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (added != 1) return fail(openssl_error_text("cannot add the subject alternative names"));
    return {};
}

struct Generated {
    std::string certificate_pem;
    std::string key_pem;
};

Result<Generated> generate(std::string_view host_name, const std::vector<boost::asio::ip::address>& addresses) {
    std::string local_name = certificate_local_name(host_name);
    // The alternative name is an IA5String, which holds ASCII only; a host name with other
    // characters must already be in its ASCII form.
    for (unsigned char c : local_name)
        if (c >= 0x80) return fail(fmt::format("invalid DNS name: {}", local_name));

    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(openssl_error_text("cannot make a P-256 key"));

    X509Ptr cert(X509_new());
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail(openssl_error_text("cannot make a serial number"));
    // It also keeps the number below 2^127, so its DER form needs no extra leading zero byte and
    // fits in 16.
    serial[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);

    std::time_t now = std::time(nullptr);
    // Starting a day back lets a client whose clock runs up to a day behind accept a new
    // certificate at once. The end lies 3650 days ahead.
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 86400);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 3650L * 86400);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(local_name.data()),
                               static_cast<int>(local_name.size()), -1, 0);
    // Issuer equal to subject, with a signature by the certificate's own key, is what makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());

    if (auto r = add_names(cert.get(), local_name, addresses); !r) return std::unexpected(r.error());
    if (auto r = add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !r)
        return std::unexpected(r.error());
    if (auto r = add_extension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return std::unexpected(r.error());

    // Signing comes last because the signature covers all fields and extensions; a change after it
    // would make the certificate invalid. A return of 0 is failure, other values are the
    // signature's length.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail(openssl_error_text("cannot sign the certificate"));

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    // PKCS#8 ("BEGIN PRIVATE KEY"), unencrypted: the file is the server's own
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return Generated{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Whether the key of key_pem belongs to the first certificate of cert_pem.
bool key_matches(std::string_view cert_pem, std::string_view key_pem) {
    auto certs = pem_certificates(cert_pem);
    auto key_der = pem_first_private_key(key_pem);
    if (!certs || certs->empty() || !key_der) return false;
    // d2i_X509 moves the pointer it is given past what it read, hence a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(certs->front().data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certs->front().size())));
    PkeyPtr key = parse_private_key(*key_der);
    if (!cert || !key) return false;
    bool ok = X509_check_private_key(cert.get(), key.get()) == 1;
    // A mismatch leaves an entry in the error queue, though here it is an ordinary answer.
    ERR_clear_error();
    return ok;
}

}  // namespace

TlsPaths tls_file_paths(const std::filesystem::path& data_dir) {
    return TlsPaths{data_dir / "tessaline-cert.pem", data_dir / "tessaline-key.pem"};
}

// "box.local." loses the dot, then the suffix, and comes out as "box.local"; "box" gives the same.
// An empty name gives ".local".
std::string certificate_local_name(std::string_view host_name) {
    std::string name(host_name);
    while (!name.empty() && name.back() == '.') name.pop_back();
    while (name.ends_with(".local")) name.resize(name.size() - 6);
    return name + ".local";
}

Result<std::vector<std::string>> pem_certificates(std::string_view pem) {
    auto sections = pem_sections(pem);
    if (!sections) return std::unexpected(sections.error());
    std::vector<std::string> out;
    for (auto& s : *sections)
        if (s.label == "CERTIFICATE") out.push_back(std::move(s.der));
    return out;
}

// Sections with other labels are skipped, but the first key section decides: if it doesn't parse,
// a later good key is not tried. Parsing is only a check; the bytes are returned as they stood in
// the section, and callers that need the key pass them to parse_private_key again.
Result<std::string> pem_first_private_key(std::string_view pem) {
    auto sections = pem_sections(pem);
    if (!sections) return std::unexpected(sections.error());
    for (auto& s : *sections) {
        if (s.label == "PRIVATE KEY" || s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY") {
            PkeyPtr key = parse_private_key(s.der);
            if (!key) return fail("malformed private key");
            return s.der;
        }
    }
    return fail("no private key found");
}

// Unlike pem_certificates, this stops at the first certificate, so damage after it does no harm.
std::optional<CertificateSummary> certificate_fingerprint(std::string_view pem) {
    // the first certificate section; a malformed section before it gives nothing
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::optional<std::string> der;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            break;
        }
        bool is_cert = std::string_view(name) == "CERTIFICATE";
        if (is_cert) der.emplace(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Leaving only after the three frees keeps the buffers of the last turn from leaking.
        if (is_cert) break;
    }
    if (!der) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    bool ok = false;
    std::int64_t not_after = asn1_time_to_unix(X509_get0_notAfter(cert.get()), &ok);
    if (!ok) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // The hash covers the DER bytes exactly as they stood in the text, not a re-encoding, so it
    // equals what a client gets by hashing the certificate it receives.
    EVP_Digest(der->data(), der->size(), digest, &digest_len, EVP_sha256(), nullptr);
    return CertificateSummary{lower_hex(digest, digest_len), not_after};
}

Result<TlsIdentity> load_or_generate_certificate(const TlsPaths& paths, std::string_view host_name,
                                                 const std::vector<boost::asio::ip::address>& addresses) {
    auto cert_text = read_text_file(paths.certificate);
    // Without a readable certificate the key file is not opened, as the pair will be replaced
    // anyway.
    auto key_text = cert_text ? read_text_file(paths.key) : std::nullopt;
    if (cert_text && key_text && pem_first_private_key(*key_text)) {
        if (auto summary = certificate_fingerprint(*cert_text)) {
            // A pair that does not belong together (a half-written pair, files
            // from elsewhere) would fail every start: make a new pair instead.
            if (key_matches(*cert_text, *key_text)) {
                return TlsIdentity{std::move(*cert_text), std::move(*key_text), summary->fingerprint,
                                   summary->not_after, false};
            }
            log_target("tessaline_core::tls")->warn("the TLS key does not belong to the certificate: making a new certificate");
        }
    }

    auto made = generate(host_name, addresses);
    if (!made) return std::unexpected(made.error());
    // The two files cannot be replaced in one step. If the program stops between the writes, the
    // new key lies beside an old certificate or none, and the next start notices either case and
    // makes a new pair. The key is written for its owner only; the certificate is public.
    if (auto r = write_file_atomically(paths.key, made->key_pem, FileAccess::OwnerOnly); !r)
        return std::unexpected(r.error());
    if (auto r = write_file_atomically(paths.certificate, made->certificate_pem); !r)
        return std::unexpected(r.error());
    // Reading the result back proves that the new text parses, and yields the values a later start
    // will compute from the file.
    auto summary = certificate_fingerprint(made->certificate_pem);
    if (!summary) return fail("generated an unreadable certificate");
    return TlsIdentity{std::move(made->certificate_pem), std::move(made->key_pem), summary->fingerprint,
                       summary->not_after, true};
}

// With the certificate gone, load_or_generate_certificate makes a new pair even if the key could
// not be removed. A failure on the certificate leaves the key untouched.
Result<> remove_certificate_files(const TlsPaths& paths) {
    for (const auto* path : {&paths.certificate, &paths.key}) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    }
    return {};
}

}  // namespace tessaline::tls
