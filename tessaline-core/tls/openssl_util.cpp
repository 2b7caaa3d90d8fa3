/*
 * Wraps OpenSSL calls so that results come back as owned strings and handles.
 */
#include "tls/openssl_util.hpp"

#include "utf8_text.hpp"

namespace tessaline::tls {

// Must run before other OpenSSL calls disturb the queue; it reports the oldest entry, or just what
// when there is none.
std::string openssl_error_text(std::string_view what) {
    std::string text(what);
    unsigned long err = ERR_get_error();
    if (err != 0) {
        char buffer[256];
        ERR_error_string_n(err, buffer, sizeof buffer);
        const char* reason = ERR_reason_error_string(err);
        text += ": ";
        text += reason ? reason : buffer;
    }
    ERR_clear_error();
    return text;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, hence the copy.
    return std::string(data, static_cast<std::size_t>(len));
}

// Null when no form fits, with the queue emptied.
PkeyPtr parse_private_key(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!key) ERR_clear_error();
    return PkeyPtr(key);
}

bool is_valid_utf8(std::string_view text) { return to_valid_utf8(text) == text; }

}  // namespace tessaline::tls
