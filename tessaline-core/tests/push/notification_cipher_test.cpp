/*
 * Checks encrypt_notification from the receiving side. The helper here opens the sealed text with
 * OpenSSL's AES-256-GCM and shares no sealing code with the function under test, so an error in
 * the layout cannot cancel itself out. The tests then cover text length, round trip, tampering and
 * which keys are accepted.
 */
#include "push/notification_cipher.hpp"

#include "pairing/push_registration.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tessaline::push {
namespace {

const std::string kKeyBytes(32, '\x42');
const std::string kCipherKey = encode_base64(kKeyBytes);

// An independent reading of the phone's format: nonce ‖ ciphertext ‖ tag.
std::optional<std::string> decrypt(const std::string& key, const std::string& text) {
    auto sealed = decode_base64_strict(text);
    // 28 is the 12-byte nonce plus the 16-byte tag. Anything shorter cannot hold both, and the
    // unsigned subtraction below would wrap around.
    if (!sealed || sealed->size() < 28) return std::nullopt;
    auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
    std::size_t n = sealed->size() - 28;
    std::string plain(n, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The tag has to be set before the final call, because that call compares it
    // and fails on a mismatch.
    bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(context, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
              EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &written, bytes + 12,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + n)) == 1 &&
              EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
    // Freed before the result is looked at, so a failed decryption does not leak the context.
    EVP_CIPHER_CTX_free(context);
    if (!ok) return std::nullopt;
    return plain;
}

TEST(EncryptNotification, TextLengthFollowsThePlaintext) {
    // The length is the plaintext plus 28 bytes, in base64 with padding, so every started group of
    // three bytes gives four characters. 0, 1 and 2 bytes make 28 to 30 and give 40, 3 make 31 and
    // give 44, and 100 make 128 and give 172.
    for (auto [size, length] : {std::pair{0u, 40u}, {100u, 172u}, {1u, 40u}, {2u, 40u}, {3u, 44u}}) {
        auto text = encrypt_notification(kCipherKey, std::string(size, 'x'));
        ASSERT_TRUE(text) << size;
        EXPECT_EQ(text->size(), length) << size;
    }
}

TEST(EncryptNotification, EveryCallHasItsOwnNonceAndDecryptsBack) {
    const std::string plain = R"({"title":"Job finished","body":"“Ä” done","event":"completed"})";
    auto first = encrypt_notification(kCipherKey, plain);
    auto second = encrypt_notification(kCipherKey, plain);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypt(kKeyBytes, *first), plain);
    EXPECT_EQ(decrypt(kKeyBytes, *second), plain);
}

TEST(EncryptNotification, ChangingAnyByteBreaksTheTag) {
    auto text = encrypt_notification(kCipherKey, "hello phone");
    ASSERT_TRUE(text);
    auto sealed = *decode_base64_strict(*text);
    // The 11-byte text seals to 39 bytes, so the loop flips one bit in turn in each byte of the
    // nonce, the ciphertext and the tag.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto changed = sealed;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(decrypt(kKeyBytes, encode_base64(changed))) << "byte " << i;
    }
}

TEST(EncryptNotification, OnlyAPaddedThirtyTwoByteKeyIsRead) {
    // 32 bytes encode to 44 characters, the last being one padding sign. Cutting at 43 removes
    // just that and leaves the key's bits intact.
    std::string unpadded = kCipherKey.substr(0, 43);
    ASSERT_EQ(kCipherKey.back(), '=');
    struct Case {
        const char* name;
        std::string key;
        bool works;
    };
    for (const auto& c : {Case{"padded", kCipherKey, true}, Case{"without its padding", unpadded, false},
                          Case{"16 bytes", encode_base64(std::string(16, 'k')), false},
                          Case{"33 bytes", encode_base64(std::string(33, 'k')), false},
                          Case{"URL-safe alphabet", [] {
                                   // This byte repeated encodes to text holding both '+' and '/',
                                   // so the replacements really change the key. Length and padding
                                   // stay right, which leaves the alphabet as the sole ground for
                                   // refusal.
                                   auto key = encode_base64(std::string(32, '\xfb'));
                                   std::replace(key.begin(), key.end(), '+', '-');
                                   std::replace(key.begin(), key.end(), '/', '_');
                                   return key;
                               }(), false},
                          Case{"empty", "", false}}) {
        EXPECT_EQ(encrypt_notification(c.key, "x").has_value(), c.works) << c.name;
    }
}

}  // namespace
}  // namespace tessaline::push
