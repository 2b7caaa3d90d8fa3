/*
 * Fills one buffer from front to back and encodes it as base64: the random nonce, the ciphertext
 * that OpenSSL writes in place, then the tag. Each step that fails returns nullopt, so a
 * half-filled buffer never reaches the caller. The cipher context is owned by a unique_ptr, which
 * frees it on all of those paths.
 */
#include "push/notification_cipher.hpp"

#include "pairing/push_registration.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tessaline::push {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<std::string> encrypt_notification(std::string_view key_text, std::string_view plaintext) {
    // GCM ciphertext is as long as the plaintext, so the size is known up front: 100 bytes give 12
    // + 100 + 16 = 128, with the tag at offset 112.
    std::string sealed(kNonceBytes + plaintext.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    if (RAND_bytes(out, kNonceBytes) != 1) return std::nullopt;
    // Only the padded form: a stored key always has its padding.
    if (key_text.size() % 4 != 0) return std::nullopt;
    // 32 bytes take 44 characters with padding and 43 without, so the length test has already
    // refused the unpadded form.
    auto key = decode_base64_strict(key_text);
    if (!key || key->size() != kKeyBytes) return std::nullopt;
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    auto* cipher = context.get();
    int written = 0;
    int last = 0;
    // The order matters: the nonce length can be set only once a cipher is chosen, and must be set
    // before the nonce is given. The tag can be read only after the final step.
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), out) != 1 ||
        EVP_EncryptUpdate(cipher, out + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher, out + kNonceBytes + written, &last) != 1 ||
        static_cast<std::size_t>(written + last) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            out + kNonceBytes + plaintext.size()) != 1)
        return std::nullopt;
    return encode_base64(sealed);
}

}  // namespace tessaline::push
