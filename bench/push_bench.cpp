// Notification encryptions per second for a 150-byte and a 2 KiB
// notification, beside what they cannot beat: AES-256-GCM with a key prepared
// once on the same bytes, and 12-byte random draws, in the same run.

#include "push/notification_cipher.hpp"
#include "pairing/push_registration.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Times whole rounds of calls and returns the rate of the first round longer than half a second.
// Earlier rounds are dropped, not added up: if 1000 calls take 0.1 s, the rounds run to 8000 calls
// in 0.8 s, which gives 10000 per second.
double per_second(const std::function<void()>& call) {
    // Enough calls for about half a second.
    std::size_t n = 1000;
    for (;;) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) call();
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > 0.5) return static_cast<double>(n) / elapsed;
        n *= 2;
    }
}

}  // namespace

int main() {
    const std::string key_bytes(32, '\x5a');
    const std::string key = tessaline::push::encode_base64(key_bytes);
    EVP_CIPHER_CTX* prepared = EVP_CIPHER_CTX_new();
    // The key is expanded once here, outside the timed loops, from the same 32 bytes that key
    // carries as base64 text.
    EVP_EncryptInit_ex(prepared, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                       nullptr);
    unsigned char nonce[12] = {};
    std::string out(4096, '\0');
    unsigned char tag[16];

    std::printf("%-10s %16s %22s %8s\n", "size", "encrypt/s", "prepared AES-GCM/s", "ratio");
    for (std::size_t size : {150u, 2048u}) {
        std::string plain(size, 'n');
        double ours = per_second([&] {
            auto text = tessaline::push::encrypt_notification(key, plain);
            if (!text) std::abort();
        });
        double floor = per_second([&] {
            int written = 0;
            // A null cipher and key keep the context's expanded key and set only the nonce, so
            // this loop pays for no key setup.
            EVP_EncryptInit_ex(prepared, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(prepared, reinterpret_cast<unsigned char*>(out.data()), &written,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
            // GCM adds no padding, so the 4096-byte out holds the 2048-byte case, and the final
            // step completes the tag that the next call reads.
            EVP_EncryptFinal_ex(prepared, reinterpret_cast<unsigned char*>(out.data()) + written, &written);
            EVP_CIPHER_CTX_ctrl(prepared, EVP_CTRL_GCM_GET_TAG, 16, tag);
        });
        // A ratio below 1 means that encrypt_notification is the slower side.
        std::printf("%-10zu %16.0f %22.0f %8.2f\n", size, ours, floor, ours / floor);
    }
    double draws = per_second([&] { RAND_bytes(nonce, sizeof nonce); });
    std::printf("RAND_bytes(12)/s %.0f\n", draws);
    EVP_CIPHER_CTX_free(prepared);
    return 0;
}
